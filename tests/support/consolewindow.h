#ifndef CONSOLEWINDOW_H
#define CONSOLEWINDOW_H

#include <QAbstractButton>
#include <QComboBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QString>
#include <QStringList>
#include <QTabWidget>
#include <QTest>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextEdit>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "control/standin_control.h"
#include "log2ui.h"
#include "lyn_engine.h"
#include "lyn_howtodo.h"
#include "testsupport.h"
#include "videoview2.h"

namespace e2e {

inline QString roomLine(const QString &roomId, const QString &rest)
{
    return QStringLiteral("\"--- Room \" ") + roomId + ' ' + rest;
}

inline QString audioLine(const QString &rest)
{
    return QStringLiteral("\"---- Audio \" ") + rest;
}

inline QString videoLine(const QString &rest)
{
    return QStringLiteral("\"---- Video \" ") + rest;
}

// The console's main window driven through its widgets the way a user drives
// it, on the stand-in engine. The flows (init, join, publish, ...) wait both
// for what the panels show and for what the engine then believes
// (standin::control).
class ConsoleWindow
{
public:
    // The window as main() builds it (made after enableLog, then shown),
    // owned here.
    explicit ConsoleWindow(int flowTimeoutMs = 20000)
        : owned_(new lyn_howtodo), window_(owned_.get()), flowTimeoutMs_(flowTimeoutMs)
    {
        window_->show();
        if (!QTest::qWaitForWindowExposed(window_))
            qWarning("the console's window was not exposed");
    }
    // Drives a window the caller built, shows and owns.
    explicit ConsoleWindow(lyn_howtodo *window, int flowTimeoutMs = 20000)
        : window_(window), flowTimeoutMs_(flowTimeoutMs)
    {
    }
    ~ConsoleWindow() { destroy(); }
    ConsoleWindow(const ConsoleWindow &) = delete;
    ConsoleWindow &operator=(const ConsoleWindow &) = delete;

    lyn_howtodo *window() const { return window_; }
    // Closes and destroys an owned window now, as when the user closes it.
    void destroy()
    {
        if (!owned_)
            return;
        owned_->close();
        owned_.reset();
        window_ = nullptr;
    }

    // The widget at `path`: an object name, or names from the outside in
    // separated by "/" ("video/btn_video_subscribeRemote_un": the audio
    // panel has a button of the same name). Fatal if it is not unique.
    template <typename T> T *find(const char *path) const
    {
        return qobject_cast<T *>(findObject(path, &T::staticMetaObject));
    }
    QAbstractButton *button(const char *name) const { return find<QAbstractButton>(name); }
    QListWidget *list(const char *name) const { return find<QListWidget>(name); }
    QPlainTextEdit *pane() const { return find<QPlainTextEdit>("txt_operateLog"); }

    // A left click in the middle of the button.
    void click(const char *buttonName)
    {
        QAbstractButton *b = button(buttonName);
        if (!b)
            qFatal("no button %s", buttonName);
        bringToFront(b);
        QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, b->rect().center());
    }
    // Brings the room panel's page `tabName` to the front.
    void showTab(const char *tabName)
    {
        auto *tabs = find<QTabWidget>("tabs_modules");
        tabs->setCurrentWidget(find<QWidget>(tabName));
    }
    // Clicks the first item whose user-role data (the device id) or text
    // equals `key` (its page must be in front); false unless it is then
    // selected.
    bool select(const char *listName, const QString &key)
    {
        QListWidget *l = list(listName);
        for (int row = 0; row < l->count(); ++row) {
            QListWidgetItem *item = l->item(row);
            if (deviceId(item) == key || item->text() == key)
                return clickRow(l, row);
        }
        return false;
    }
    // The device id an item keeps, every byte of it.
    static QString deviceId(const QListWidgetItem *item)
    {
        return QString::fromStdString(QListWidgetItemId(item));
    }
    // Replaces an edit's text by typing it.
    void type(const char *editName, const QString &text)
    {
        auto *edit = find<QLineEdit>(editName);
        edit->selectAll();
        QTest::keyClicks(edit, text);
    }

    // The log pane, one entry per paragraph.
    QStringList paneLines() const
    {
        QStringList lines;
        const QTextDocument *document = pane()->document();
        if (document->isEmpty())
            return lines;
        for (QTextBlock block = document->begin(); block != document->end(); block = block.next())
            lines << block.text();
        return lines;
    }
    // The pane's lines from `from` on, once `count` of them are there (or
    // after timeoutMs with what came).
    QStringList nextLines(int from, int count, int timeoutMs = 15000) const
    {
        const bool enough =
            QTest::qWaitFor([&] { return paneLines().size() >= from + count; }, timeoutMs);
        Q_UNUSED(enough) // a short list shows in the caller's comparison
        return paneLines().mid(from, count);
    }
    bool waitForLine(const QString &line, int timeoutMs = 15000) const
    {
        return QTest::qWaitFor([&] { return paneLines().contains(line); }, timeoutMs);
    }
    bool waitFor(const std::function<bool()> &condition) const
    {
        return QTest::qWaitFor(condition, flowTimeoutMs_);
    }

    QString roomId() const { return find<QLineEdit>("edt_roomId")->text(); }
    standin::control::RoomState room() const
    {
        return standin::control::roomState(roomId().toStdString());
    }
    // The user id the engine knows us by in the joined room.
    QString selfUser() const { return QString::fromStdString(room().localUserId); }

    // The render target of the video view inside the widget `container`.
    orvo::lyn::IVideoRender *render(const char *container) const
    {
        return find<QWidget>(container)->findChild<CVideoView2 *>()->getRender();
    }
    unsigned long videoWindow(const char *container) const
    {
        return find<QWidget>(container)->findChild<CVideoView2 *>()->videoWindow();
    }
    // The device whose stream the engine draws into that view ("" if none).
    QString renderedDevice(const char *container) const
    {
        return QString::fromStdString(standin::control::renderedDevice(render(container)));
    }

    // Presses "初始化"; true once the pane shows the engine's answer and the
    // engine works.
    bool initEngine()
    {
        click("btn_engInit");
        return waitForLine(QStringLiteral("\"Engine 初始化 \" \"成功\"")) &&
               waitFor([] { return orvo::lyn::ILYNEngine::Instance()->isWorking(); });
    }

    // Presses "销毁SDK"; true once the engine is released and the pane
    // shows its answer.
    bool releaseEngine()
    {
        const QString answer = QStringLiteral("\"Engine 被释放 \" \"成功\"");
        const int before = paneLines().count(answer);
        click("btn_engUninit");
        return waitFor([] { return !orvo::lyn::ILYNEngine::Instance()->isWorking(); }) &&
               waitFor([&] { return paneLines().count(answer) > before; });
    }

    // Types `roomId` (unless empty) and checks "加入房间", accepting the user
    // dialog; true once the pane shows the join result, the engine has us in
    // the room and the media panels are attached (their device lists filled)
    // when `withDevices`.
    bool joinRoom(const QString &roomId = QString(), bool withDevices = false)
    {
        if (!roomId.isEmpty())
            type("edt_roomId", roomId);
        acceptNextDialog(flowTimeoutMs_);
        click("btn_roomJoin");
        return waitForLine(roomLine(this->roomId(), QStringLiteral("\" 加入：\" \"成功\""))) &&
               waitFor([this, withDevices] {
                   return room().joined &&
                          (!withDevices || (list("lst_video_localCameras")->count() > 0 &&
                                            list("lst_audio_localMicrophones")->count() > 0 &&
                                            list("lst_screen_lst")->count() > 0));
               });
    }

    // Left once the engine has the room back.
    bool leaveRoom()
    {
        QAbstractButton *join = button("btn_roomJoin");
        if (!join->isChecked())
            return false;
        click("btn_roomJoin");
        return !join->isChecked() && waitFor([this] { return !room().exists; });
    }

    // Opens the microphone with the audio codec `codec` chosen (the
    // console's first, "isac", has no encoder: Opus is sent in its place).
    bool openMicrophone(const QString &codec = QStringLiteral("opus"))
    {
        showTab("tab_audio");
        auto *codecs = find<QComboBox>("cbo_audio_codecs");
        codecs->setCurrentIndex(codecs->findData(codec));
        if (codecs->currentIndex() < 0)
            return false;
        click("btn_audio_openMicrophone_un");
        return waitFor([this] { return room().microphoneOpen; });
    }

    // Selects our camera `deviceId` and the capture size shown as
    // `resolution` (for example "640x480 30").
    bool chooseCamera(const QString &deviceId, const QString &resolution)
    {
        showTab("tab_video");
        if (!select("lst_video_localCameras", deviceId))
            return false;
        auto *sizes = find<QComboBox>("cbo_video_resolutions");
        sizes->setCurrentIndex(sizes->findText(resolution));
        return sizes->currentIndex() >= 0;
    }

    // Previews the selected camera; true once the engine draws it.
    bool previewCamera()
    {
        showTab("tab_video");
        click("btn_video_previewLocal_un");
        return waitFor([this] { return !room().previewCamera.empty(); });
    }

    // Selects row `row` of a device list on its page.
    bool chooseRow(const char *listName, int row)
    {
        showTab(tabOf(listName));
        return selectRow(listName, row);
    }

    // Waits until another member's device `deviceId` is listed, then
    // selects it.
    bool chooseRemote(const char *listName, const QString &id)
    {
        showTab(tabOf(listName));
        QListWidget *l = list(listName);
        return waitFor([&] {
                   for (int row = 0; row < l->count(); ++row) {
                       if (deviceId(l->item(row)) == id)
                           return true;
                   }
                   return false;
               }) &&
               select(listName, id);
    }

    bool publishCamera(int row = 0)
    {
        showTab("tab_video");
        if (!selectRow("lst_video_localCameras", row))
            return false;
        click("btn_video_publishLocal_un");
        return waitFor([this] { return !room().publishedCamera.empty(); });
    }

    // Subscribes to the first remote camera whose device id `wanted` accepts
    // and waits until the engine routes it into the remote view.
    bool subscribeCamera(const std::function<bool(const QString &)> &wanted)
    {
        showTab("tab_video");
        return subscribe("lst_video_remotePublishedCameras", "video/btn_video_subscribeRemote_un",
                         "lst_video_remoteview", wanted);
    }

    bool publishScreen(int row = 0)
    {
        showTab("tab_screen");
        if (!selectRow("lst_screen_lst", row))
            return false;
        click("btn_screen_pub");
        return waitFor([this] { return !room().publishedScreen.empty(); });
    }

    // The same for a remote screen.
    bool subscribeScreen(const std::function<bool(const QString &)> &wanted)
    {
        showTab("tab_screen");
        return subscribe("lst_screen_lst_remote", "btn_screen_subscribe", "lst_screen_remoteview",
                         wanted);
    }

    static bool isLoopback(const QString &deviceId)
    {
        return deviceId.startsWith(QLatin1String("loopback#"));
    }

private:
    // Makes every tab page that holds `w` the current one.
    static void bringToFront(QWidget *w)
    {
        for (QWidget *page = w; page; page = page->parentWidget()) {
            QWidget *stack = page->parentWidget();
            if (auto *tabs = stack ? qobject_cast<QTabWidget *>(stack->parentWidget()) : nullptr)
                tabs->setCurrentWidget(page);
        }
    }

    static const char *tabOf(const char *listName)
    {
        const QString name = QString::fromLatin1(listName);
        if (name.startsWith("lst_audio"))
            return "tab_audio";
        if (name.startsWith("lst_screen"))
            return "tab_screen";
        return "tab_video";
    }

    QObject *findObject(const char *path, const QMetaObject *type) const
    {
        const QStringList names = QString::fromLatin1(path).split('/');
        QObject *scope = window_;
        for (int i = 0; i < names.size(); ++i) {
            QList<QObject *> found;
            for (QObject *o : scope->findChildren<QObject *>(names.at(i))) {
                if (i + 1 < names.size() || type->cast(o))
                    found << o;
            }
            if (found.size() != 1)
                qFatal("%d objects at %s", int(found.size()), path);
            scope = found.first();
        }
        return scope;
    }

    bool selectRow(const char *listName, int row)
    {
        QListWidget *l = list(listName);
        return row >= 0 && row < l->count() && clickRow(l, row);
    }

    static bool clickRow(QListWidget *l, int row)
    {
        QListWidgetItem *item = l->item(row);
        l->scrollToItem(item);
        QTest::mouseClick(l->viewport(), Qt::LeftButton, Qt::NoModifier,
                          l->visualItemRect(item).center());
        return item->isSelected();
    }

    bool subscribe(const char *listName, const char *buttonName, const char *viewHost,
                   const std::function<bool(const QString &)> &wanted)
    {
        QListWidget *remote = list(listName);
        QString id;
        const bool listed = waitFor([&] {
            for (int i = 0; i < remote->count(); ++i) {
                if (wanted(deviceId(remote->item(i)))) {
                    id = deviceId(remote->item(i));
                    return true;
                }
            }
            return false;
        });
        if (!listed || !select(listName, id))
            return false;
        click(buttonName);
        return waitFor([&] { return renderedDevice(viewHost) == id; });
    }

    std::unique_ptr<lyn_howtodo> owned_;
    lyn_howtodo *window_;
    int flowTimeoutMs_;
};

// Lets every engine callback that is already due reach the GUI thread and
// run there (callbacks due later are not waited for).
inline void settle()
{
    // A callback run on the GUI thread may call the engine, whose answers
    // are then due in turn: two rounds.
    for (int round = 0; round < 2; ++round) {
        standin::control::drain(10000);
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

} // namespace e2e

#endif
