#ifndef CONSOLE_SESSION_H
#define CONSOLE_SESSION_H

// The whole main window driven through its own buttons and lists, as a user
// would, on the stand-in engine. Each step waits for what the engine then
// believes (standin::control) or for what the panels show. Header only, so
// that benchmarks can use it too.

#include <QCoreApplication>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QTest>
#include <QTextEdit>

#include <functional>
#include <string>

#include "lyn_engine.h"
#include "lyn_howtodo.h"
#include "standin_control.h"
#include "testsupport.h"
#include "videoview2.h"

class ConsoleSession
{
public:
    explicit ConsoleSession(lyn_howtodo *window, int timeoutMs = 20000)
        : window_(window), timeoutMs_(timeoutMs)
    {
    }

    lyn_howtodo *window() const { return window_; }
    const QString &roomId() const { return roomId_; }

    template <typename T> T *find(const char *name) const
    {
        return window_->findChild<T *>(QString::fromLatin1(name));
    }
    // Looked up inside the panel whose widget name the object's prefix
    // gives: the audio form also holds a "btn_video_subscribeRemote_un".
    template <typename T> T *widget(const char *name) const
    {
        const QByteArray n(name);
        const char *panel = n.contains("_audio_")    ? "audio"
                            : n.contains("_video_")  ? "video"
                            : n.contains("_screen_") ? "screen"
                            : n.contains("_room")    ? "room"
                                                     : "engine";
        QWidget *owner = find<QWidget>(panel);
        return owner ? owner->findChild<T *>(QString::fromLatin1(name)) : nullptr;
    }
    QPushButton *button(const char *name) const { return widget<QPushButton>(name); }
    QListWidget *list(const char *name) const { return widget<QListWidget>(name); }
    QTextEdit *pane() const { return find<QTextEdit>("txt_operateLog"); }

    standin::control::RoomState room() const
    {
        return standin::control::roomState(roomId_.toStdString());
    }

    bool waitFor(const std::function<bool()> &condition) const
    {
        return QTest::qWaitFor(condition, timeoutMs_);
    }

    bool init()
    {
        button("btn_engInit")->click();
        return waitFor([] { return orvo::lyn::ILYNEngine::Instance()->isWorking(); });
    }

    bool release()
    {
        button("btn_engUninit")->click();
        return waitFor([] { return !orvo::lyn::ILYNEngine::Instance()->isWorking(); });
    }

    // Joined once the media panels are attached (their device lists filled).
    bool join(const QString &roomId)
    {
        roomId_ = roomId;
        widget<QLineEdit>("edt_roomId")->setText(roomId);
        acceptNextDialog(timeoutMs_);
        button("btn_roomJoin")->click();
        return waitFor([this] {
            return room().joined && list("lst_video_localCameras")->count() > 0 &&
                   list("lst_audio_localMicrophones")->count() > 0 &&
                   list("lst_screen_lst")->count() > 0;
        });
    }

    // Left once the engine has the room back.
    bool leave()
    {
        QPushButton *join = button("btn_roomJoin");
        if (!join->isChecked())
            return false;
        join->click();
        return !join->isChecked() && waitFor([this] { return !room().exists; });
    }

    bool openMicrophone()
    {
        button("btn_audio_openMicrophone_un")->click();
        return waitFor([this] { return room().microphoneOpen; });
    }

    bool publishCamera(int row = 0)
    {
        select(list("lst_video_localCameras"), row);
        button("btn_video_publishLocal_un")->click();
        return waitFor([this] { return !room().publishedCamera.empty(); });
    }

    // Subscribes to the first remote camera whose device id `wanted` accepts
    // and waits until the engine routes it into the remote view.
    bool subscribeCamera(const std::function<bool(const QString &)> &wanted)
    {
        return subscribe("lst_video_remotePublishedCameras", "btn_video_subscribeRemote_un",
                         "lst_video_remoteview", wanted);
    }

    bool publishScreen(int row = 0)
    {
        select(list("lst_screen_lst"), row);
        button("btn_screen_pub")->click();
        return waitFor([this] { return !room().publishedScreen.empty(); });
    }

    // The same for a remote screen.
    bool subscribeScreen(const std::function<bool(const QString &)> &wanted)
    {
        return subscribe("lst_screen_lst_remote", "btn_screen_subscribe", "lst_screen_remoteview",
                         wanted);
    }

    static bool isLoopback(const QString &deviceId)
    {
        return deviceId.startsWith(QLatin1String("loopback#"));
    }

private:
    // Current is not enough: the panels act on the selected item, and a row
    // that is already current is not selected again by setCurrentRow.
    static void select(QListWidget *list, int row)
    {
        list->setCurrentRow(row, QItemSelectionModel::ClearAndSelect);
    }

    bool subscribe(const char *listName, const char *buttonName, const char *viewHost,
                   const std::function<bool(const QString &)> &wanted)
    {
        QListWidget *remote = list(listName);
        int row = -1;
        const bool listed = waitFor([&] {
            for (int i = 0; i < remote->count(); ++i) {
                if (wanted(remote->item(i)->data(Qt::UserRole).toString())) {
                    row = i;
                    return true;
                }
            }
            return false;
        });
        if (!listed)
            return false;
        const std::string id = remote->item(row)->data(Qt::UserRole).toString().toStdString();
        select(remote, row);
        button(buttonName)->click();
        auto *view = widget<QWidget>(viewHost)->findChild<CVideoView2 *>();
        return view &&
               waitFor([&] { return standin::control::renderedDevice(view->getRender()) == id; });
    }

    lyn_howtodo *window_;
    int timeoutMs_;
    QString roomId_;
};

#endif
