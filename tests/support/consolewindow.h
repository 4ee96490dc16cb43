#ifndef CONSOLEWINDOW_H
#define CONSOLEWINDOW_H

#include <QString>
#include <QStringList>
#include <QWidget>

class QAbstractButton;
class QListWidget;

namespace orvo {
namespace lyn {
class IVideoRender;
}
} // namespace orvo

namespace e2e {

// The console's main window as main() builds it (made after enableLog,
// then shown), driven through its widgets the way a user drives it.
class ConsoleWindow
{
public:
    ConsoleWindow();
    ~ConsoleWindow();
    ConsoleWindow(const ConsoleWindow &) = delete;
    ConsoleWindow &operator=(const ConsoleWindow &) = delete;

    QWidget *window() const { return window_; }
    // Closes and destroys the window now, as when the user closes it.
    void destroy();

    // The widget at `path`: an object name, or names from the outside in
    // separated by "/" ("video/btn_video_subscribeRemote_un": the audio
    // panel has a button of the same name). Fatal if it is not unique.
    template <typename T> T *find(const char *path) const
    {
        return qobject_cast<T *>(findObject(path, &T::staticMetaObject));
    }
    QAbstractButton *button(const char *name) const;
    QListWidget *list(const char *name) const;

    // A left click in the middle of the button.
    void click(const char *buttonName);
    // Brings the room panel's page `tabName` to the front.
    void showTab(const char *tabName);
    // Clicks the first item whose user-role data (the device id) or text
    // equals `key` (its page must be in front); false unless it is then
    // selected.
    bool select(const char *listName, const QString &key);
    // Replaces an edit's text by typing it.
    void type(const char *editName, const QString &text);

    // The log pane, one entry per paragraph.
    QStringList paneLines() const;
    // The pane's lines from `from` on, once `count` of them are there (or
    // after timeoutMs with what came).
    QStringList nextLines(int from, int count, int timeoutMs = 15000) const;
    bool waitForLine(const QString &line, int timeoutMs = 15000) const;

    // Presses "初始化" and waits for the engine's answer in the pane.
    bool initEngine();
    // Checks "加入房间", accepts the user dialog and waits for the join result.
    bool joinRoom();

    QString roomId() const;
    // The user id the engine knows us by in the joined room.
    QString selfUser() const;

    // The render target of the video view inside the widget `container`.
    orvo::lyn::IVideoRender *render(const char *container) const;
    unsigned long videoWindow(const char *container) const;
    // The device whose stream the engine draws into that view ("" if none).
    QString renderedDevice(const char *container) const;

private:
    QObject *findObject(const char *path, const QMetaObject *type) const;

    QWidget *window_ = nullptr;
};

// Lets every engine callback that is already due reach the GUI thread and
// run there (callbacks due later are not waited for).
void settle();

// Messages of each area as the pane shows them.
QString engineLine(const QString &rest);
QString roomLine(const QString &roomId, const QString &rest);
QString audioLine(const QString &rest);
QString videoLine(const QString &rest);

} // namespace e2e

#endif
