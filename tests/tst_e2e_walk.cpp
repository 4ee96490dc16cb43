/*
 * Drives a real console window by its buttons, lists and text fields, then compares what it shows
 * with what the engine's control interface reports. The test slots form one chain: startUp()
 * builds the window, joinRoom() stores the user and camera ids that later slots select by, and
 * close() destroys it. Between them `seen` carries the position in the pane, so a slot has to
 * account for the lines it causes before the next one runs. Pictures are checked apart from the
 * text, by grabbing the view's X window while counting the frames drawn. main() sets up the
 * display and toolkit attributes before the application object exists.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QtTest>

#include "consolewindow.h"
#include "control/standin_control.h"
#include "log2ui.h"
#include "lyn_engine.h"
#include "private_xserver.h"
#include "testsupport.h"
#include "use_engine.h"
#include "xshot.h"

#include <X11/Xlib.h>

using namespace e2e;
namespace control = standin::control;

namespace {

const char kSite[] = "https://walk.standin.test/";
// Both keys go into the credentials file, have to reach the engine at initialisation, and must not
// turn up in the pane. close() looks for them as substrings, so they have to be texts that no
// ordinary pane line contains.
const char kAccessKey[] = "walk-ak-7f3e";
const char kSecretKey[] = "walk-sk-9c1d";

} // namespace

// The pane's next lines are exactly these, in this order.
#define EXPECT_NEXT(...)                                                                           \
    do {                                                                                           \
        const QStringList expected_{__VA_ARGS__};                                                  \
        QCOMPARE(console->nextLines(seen, expected_.size()), expected_);                           \
        seen += expected_.size();                                                                  \
    } while (false)

// Nothing else has reached the pane.
#define EXPECT_NO_MORE()                                                                           \
    do {                                                                                           \
        settle();                                                                                  \
        QCOMPARE(console->paneLines().mid(seen), QStringList());                                   \
    } while (false)

// One user's road through the console on the stand-in engine with its
// default room (member 测试成员 and the loopback member), step by step in one
// window. The pane is checked line by line: every step waits for the
// asynchronous answers it causes before the next one, so even the engine's
// notifications come in a fixed order. Audio level reports never come (no
// widget switches monitoring on), and the screen panel writes nothing to
// the pane.
class TestE2EWalk : public QObject
{
    Q_OBJECT

    ConsoleWindow *console = nullptr;
    // Index of the first pane line not yet checked. EXPECT_NEXT moves it only after its comparison
    // has passed, because QCOMPARE returns from the slot on a mismatch. After a failure the next
    // slot therefore starts at the line that did not match.
    int seen = 0;
    // A connection of the test's own, used for grabbing window contents; the toolkit has a
    // separate one.
    Display *display = nullptr;
    // The id the console got on joining, empty until joinRoom() has run. Device ids are built from
    // it: with a self of "htd1" the tone microphone is "htd1#mic-tone".
    QString self;
    QString cam;

    std::string room() const { return console->roomId().toStdString(); }
    // These helpers wrap the text in the form a panel's lines have in the pane. The comparison is
    // exact, so the inner quotes and the spacing count: the bitrate line has two spaces before
    // "KBps".
    QString video(const char *rest) const { return videoLine(QString::fromUtf8(rest)); }
    QString audio(const char *rest) const { return audioLine(QString::fromUtf8(rest)); }
    QString roomMsg(const char *rest) const
    {
        return roomLine(console->roomId(), QString::fromUtf8(rest));
    }
    // The toggle buttons change their text with their state, so the slots check caption and
    // checked state side by side. The caption names what the next click will do.
    QString caption(const char *name) const { return console->button(name)->text(); }
    bool checked(const char *name) const { return console->button(name)->isChecked(); }

    // The view keeps changing: a live picture, not a frozen or empty one.
    bool moving(const char *container)
    {
        // Waiting for two drawn frames first means that the first grab is not taken of a view that
        // has yet to show anything.
        orvo::lyn::IVideoRender *render = console->render(container);
        if (!QTest::qWaitFor([&] { return standin::control::framesDrawn(render) >= 2; }, 10000))
            return false;
        const Shot first = grab(display, console->videoWindow(container));
        // The count is taken after the first grab, so the three further frames are all later than
        // that picture. With 5 frames drawn at this point, the second grab waits for the count to
        // reach 8.
        const uint64_t frames = standin::control::framesDrawn(render);
        if (!QTest::qWaitFor([&] { return standin::control::framesDrawn(render) >= frames + 3; },
                             10000))
            return false;
        const Shot second = grab(display, console->videoWindow(container));
        // A width of 0 would mean that nothing was grabbed. Differing pixels rule out a frozen
        // picture, and the flatness test over the whole width rules out a view that merely went
        // from one plain colour to another.
        return first.width > 0 && first.pixels != second.pixels && !second.flat(0, second.width);
    }

private slots:
    void initTestCase();
    void cleanupTestCase();

    // Qt Test runs these in the order declared and goes on after a failed one. Each relies on the
    // state the earlier ones left, so none can be run alone: `console` is null until startUp() has
    // run, and moving a slot changes the lines the others expect.
    void startUp();
    void initialise();
    void joinRoom();
    void microphoneAndSpeaker();
    void previewAndPublishCamera();
    void pauseResumeAndBitrate();
    void subscribeTheMembersCamera();
    void subscribeTheLoopbackCopy();
    void publishScreenAndSubscribeTheMembers();
    void leave();
    void close();
};

void TestE2EWalk::initTestCase()
{
    // Both files are written before startUp() creates the window, and initialise() checks that
    // their values arrived: the site in the pane's first line, the keys in the engine.
    writeSettingIni(QStringLiteral("[setting]\ninit_site=%1\n").arg(kSite));
    writeCredentialsIni(
        QStringLiteral("[fallback]\naccessKey=%1\nsecretKey=%2\n").arg(kAccessKey, kSecretKey));
    control::reset();
    // A null name means the DISPLAY variable, by default also the toolkit's choice, so grabs look
    // at the server the console's windows are on.
    display = XOpenDisplay(nullptr);
    QVERIFY(display);
}

void TestE2EWalk::cleanupTestCase()
{
    // Does nothing after a completed close(), which leaves the pointer null. It matters when
    // close() returned early on a failed check.
    delete console;
    console = nullptr;
    // XCloseDisplay must not be given a null pointer, which is what a failed XOpenDisplay leaves
    // here.
    if (display)
        XCloseDisplay(display);
    removeSettingIni();
    removeCredentialsIni();
}

void TestE2EWalk::startUp()
{
    console = new ConsoleWindow;
    QVERIFY(console->window()->isVisible());
    QCOMPARE(console->window()->windowTitle(), QString::fromUtf8("orvo lyn sdk使用demo"));
    // The panels' constructors ran before the routing was connected.
    QCOMPARE(console->paneLines(), QStringList());
}

void TestE2EWalk::initialise()
{
    console->click("btn_engInit");
    EXPECT_NEXT(
        QString::fromUtf8("\"Engine 开始初始化 \" \"成功\" \" 服务器：\" \"%1\"").arg(kSite),
        QString::fromUtf8("\"Engine 初始化 \" \"成功\""));
    EXPECT_NO_MORE();
    // The pane tells what the console believes; these two ask the engine itself.
    QVERIFY(orvo::lyn::ILYNEngine::Instance()->isWorking());
    QVERIFY(control::lastInitHadKeys(kAccessKey, kSecretKey));
}

void TestE2EWalk::joinRoom()
{
    QCOMPARE(console->roomId(), QString("12345678917"));
    // Arranged before the click, because the join button opens a modal dialog and the join goes
    // ahead only once that is accepted.
    acceptNextDialog();
    console->click("btn_roomJoin");
    EXPECT_NEXT(roomMsg("\" 开始加入 \" \"成功\""), roomMsg("\" 网络状态：\" 1"),
                roomMsg("\" 网络状态：\" 2"), roomMsg("\" 加入：\" \"成功\""));
    QVERIFY(checked("btn_roomJoin"));
    QCOMPARE(caption("btn_roomJoin"), QString::fromUtf8("离开房间"));
    QVERIFY(console->find<QCheckBox>("ckb_room_stats")->isEnabled());
    self = console->selfUser();
    QVERIFY(self.startsWith("htd"));
    cam = self + "#cam1";

    // The default member opens its microphone at 1 s and publishes its
    // camera (and a screen, which the pane never mentions) at 3 s.
    EXPECT_NEXT(audio("\" 麦克风状态：\" 2"), video("\" 摄像头发布：\" member-01#cam1"));
    EXPECT_NO_MORE();
    // Two entries are just the synthetic devices: the sound test finds the same two after whatever
    // a sound server offers. A sound server visible to this process would make both audio counts
    // larger.
    QCOMPARE(console->list("lst_audio_localMicrophones")->count(), 2);
    QCOMPARE(console->list("lst_audio_localSpeakers")->count(), 2);
    QCOMPARE(console->list("lst_video_localCameras")->count(), 2);
    QVERIFY(console->list("lst_screen_lst")->count() >= 1);
    QListWidget *remote = console->list("lst_video_remotePublishedCameras");
    QCOMPARE(remote->count(), 1);
    QCOMPARE(remote->item(0)->data(Qt::UserRole).toString(), QString("member-01#cam1"));
}

void TestE2EWalk::microphoneAndSpeaker()
{
    console->showTab("tab_audio");
    const QString mic = self + "#mic-tone";
    // Choosing a device writes nothing to the pane, so the next expected line is already the one
    // from publishing.
    QVERIFY(console->select("lst_audio_localMicrophones", mic));
    auto *codecs = console->find<QComboBox>("cbo_audio_codecs");
    codecs->setCurrentIndex(codecs->findData(QString("opus")));
    console->click("btn_audio_openMicrophone_un");
    EXPECT_NEXT(audio("\" 发布音频 \" \"成功\""), audio("\" 本地音频打开：\" \"成功\""),
                audio("\" 麦克风状态：\" 2"));
    QVERIFY(checked("btn_audio_openMicrophone_un"));
    QCOMPARE(caption("btn_audio_openMicrophone_un"), QString::fromUtf8("取消发布"));
    // The panel's lines could be right while the wrong device records, so the engine is asked
    // which microphone it uses.
    control::RoomState state = control::roomState(room());
    QVERIFY(state.microphoneOpen);
    QCOMPARE(QString::fromStdString(state.recordingMicrophone), mic);

    // Muting keeps the microphone open and only moves its state from 2 to 3; the second click
    // brings it back to 2. Each click gives two lines, the call's result and then the state
    // notification.
    console->click("btn_audio_muteLocalMicrophone_un");
    EXPECT_NEXT(audio("\" 闭音麦克风 \" \"成功\""), audio("\" 麦克风状态：\" 3"));
    QCOMPARE(caption("btn_audio_muteLocalMicrophone_un"), QString::fromUtf8("出流"));
    QVERIFY(control::roomState(room()).microphoneMuted);
    console->click("btn_audio_muteLocalMicrophone_un");
    EXPECT_NEXT(audio("\" 取消闭音麦克风 \" \"成功\""), audio("\" 麦克风状态：\" 2"));
    QCOMPARE(caption("btn_audio_muteLocalMicrophone_un"), QString::fromUtf8("暂停"));
    QVERIFY(!control::roomState(room()).microphoneMuted);

    const QString speaker = self + "#spk-null2";
    QVERIFY(console->select("lst_audio_localSpeakers", speaker));
    console->click("btn_audio_muteLocalSpeaker_un");
    // Unlike the microphone, the speaker sends no state notification, so a single line is all that
    // may come. It stays muted for the rest of the walk.
    EXPECT_NEXT(audio("\" 静音扬声器 \" \"成功\""));
    QVERIFY(checked("btn_audio_muteLocalSpeaker_un"));
    QCOMPARE(caption("btn_audio_muteLocalSpeaker_un"), QString::fromUtf8("播放"));
    state = control::roomState(room());
    QVERIFY(state.speakerMuted);
    QCOMPARE(QString::fromStdString(state.playoutSpeaker), speaker);
    EXPECT_NO_MORE();
}

void TestE2EWalk::previewAndPublishCamera()
{
    console->showTab("tab_video");
    QVERIFY(console->select("lst_video_localCameras", cam));
    auto *sizes = console->find<QComboBox>("cbo_video_resolutions");
    const int vga = sizes->findText("640x480 30");
    // findText gives -1 for a missing entry, and setting that index would clear the choice instead
    // of failing.
    QVERIFY(vga >= 0);
    sizes->setCurrentIndex(vga);

    // Preview comes before publishing and needs no room traffic: only the selection and the call's
    // result appear. It is left running, since subscribeTheLoopbackCopy() compares against this
    // view.
    console->click("btn_video_previewLocal_un");
    EXPECT_NEXT("selfId =  " + cam, video("\" 预览视频 \" \"成功\""));
    QCOMPARE(caption("btn_video_previewLocal_un"), QString::fromUtf8("取消预览"));
    QCOMPARE(console->renderedDevice("lst_video_localview"), cam);
    QVERIFY(moving("lst_video_localview"));

    console->click("btn_video_publishLocal_un");
    // One click causes eight lines: the call's result, the engine's confirmation, the bitrate
    // applied on it, and then the notifications, the camera's own publication before its loopback
    // copy.
    EXPECT_NEXT("selfId =  " + cam, video("\" 发布视频 \" \"成功\""),
                video("\" 本地摄像头打开：\" \"成功\""), video("\" 设置本地视频码率：\" 50  KBps"),
                video("\" 摄像头状态：\" 2"), video("\" onCameraCapabilityNotify\""),
                video("\" 摄像头发布：\" ") + cam, video("\" 摄像头发布：\" loopback#") + cam);
    EXPECT_NO_MORE();
    QCOMPARE(caption("btn_video_publishLocal_un"), QString::fromUtf8("取消发布"));
    const control::RoomState state = control::roomState(room());
    QCOMPARE(QString::fromStdString(state.publishedCamera), cam);
    // The pane counts in kilobytes per second and the engine in bits: 50 * 8 * 1000 = 400000.
    // Minimum and maximum get the same value.
    QCOMPARE(state.cameraMinBitrate, 400000);
    QCOMPARE(state.cameraMaxBitrate, 400000);
    // Our own camera is not offered for subscription; its loopback copy is.
    QListWidget *remote = console->list("lst_video_remotePublishedCameras");
    // The member's camera has held row 0 since the join, so the copy is the only addition although
    // the pane announced two publications.
    QCOMPARE(remote->count(), 2);
    QCOMPARE(remote->item(1)->data(Qt::UserRole).toString(), "loopback#" + cam);
}

void TestE2EWalk::pauseResumeAndBitrate()
{
    console->click("btn_video_muteLocal_un");
    EXPECT_NEXT(video("\" 暂停本地视频 \" \"成功\""), video("\" 摄像头状态：\" 3"));
    QVERIFY(checked("btn_video_muteLocal_un"));
    QCOMPARE(caption("btn_video_muteLocal_un"), QString::fromUtf8("出流"));
    QVERIFY(control::roomState(room()).cameraMuted);
    console->click("btn_video_muteLocal_un");
    EXPECT_NEXT(video("\" 取消暂停本地视频 \" \"成功\""), video("\" 摄像头状态：\" 2"));
    QCOMPARE(caption("btn_video_muteLocal_un"), QString::fromUtf8("暂停"));
    QVERIFY(!control::roomState(room()).cameraMuted);

    console->type("edt_video_bitrate", "100");
    console->click("btn_video_setBitrate");
    EXPECT_NEXT(video("\" 设置本地视频码率：\" 100  KBps"));
    const control::RoomState state = control::roomState(room());
    // 100 * 8 * 1000 = 800000, again for both ends of the range.
    QCOMPARE(state.cameraMinBitrate, 800000);
    QCOMPARE(state.cameraMaxBitrate, 800000);
    EXPECT_NO_MORE();
}

void TestE2EWalk::subscribeTheMembersCamera()
{
    QVERIFY(console->select("lst_video_remotePublishedCameras", "member-01#cam1"));
    console->click("video/btn_video_subscribeRemote_un");
    EXPECT_NEXT(video("\" 订阅视频 \" \"成功\""), video("\" 远端摄像头订阅：\" \"成功\""));
    QCOMPARE(caption("video/btn_video_subscribeRemote_un"), QString::fromUtf8("取消订阅"));
    QTRY_COMPARE(console->renderedDevice("lst_video_remoteview"), QString("member-01#cam1"));
    QVERIFY(moving("lst_video_remoteview"));
    // Drawn since the subscription was confirmed: the render button says so.
    QVERIFY(checked("btn_video_attachRemote_un"));
    QCOMPARE(caption("btn_video_attachRemote_un"), QString::fromUtf8("取消渲染"));

    // Rendering began with the subscription, so this first click takes the picture away and the
    // second restores it. The subscription lasts through both, which is why no subscribe line
    // appears.
    console->click("btn_video_attachRemote_un");
    EXPECT_NEXT(video("\" 取消渲染视频 \" \"成功\""));
    QCOMPARE(caption("btn_video_attachRemote_un"), QString::fromUtf8("渲染"));
    QCOMPARE(console->renderedDevice("lst_video_remoteview"), QString());
    console->click("btn_video_attachRemote_un");
    EXPECT_NEXT(video("\" 渲染视频 \" \"成功\""));
    QCOMPARE(caption("btn_video_attachRemote_un"), QString::fromUtf8("取消渲染"));
    QCOMPARE(console->renderedDevice("lst_video_remoteview"), QString("member-01#cam1"));
    EXPECT_NO_MORE();
}

void TestE2EWalk::subscribeTheLoopbackCopy()
{
    // Starts from the member's camera subscribed and rendered, as the previous slot left it.
    // Rendering is stopped first and the subscription ended second, each with lines of its own.
    console->click("btn_video_attachRemote_un");
    EXPECT_NEXT(video("\" 取消渲染视频 \" \"成功\""));
    QCOMPARE(caption("btn_video_attachRemote_un"), QString::fromUtf8("渲染"));
    console->click("video/btn_video_subscribeRemote_un");
    EXPECT_NEXT(video("\" 取消订阅视频 \" \"成功\""), video("\" 远端摄像头取消订阅：\" \"成功\""));
    QCOMPARE(caption("video/btn_video_subscribeRemote_un"), QString::fromUtf8("订阅"));
    QCOMPARE(console->renderedDevice("lst_video_remoteview"), QString());

    // Subscribing attaches the view again by itself, without a click on the render button.
    QVERIFY(console->select("lst_video_remotePublishedCameras", "loopback#" + cam));
    console->click("video/btn_video_subscribeRemote_un");
    EXPECT_NEXT(video("\" 订阅视频 \" \"成功\""), video("\" 远端摄像头订阅：\" \"成功\""));
    QTRY_COMPARE(console->renderedDevice("lst_video_remoteview"), "loopback#" + cam);
    QCOMPARE(caption("btn_video_attachRemote_un"), QString::fromUtf8("取消渲染"));
    // Our own camera's pictures, back through the room and the codec.
    QVERIFY(standin::control::rendersCodecCopyOf(console->render("lst_video_remoteview"),
                                                 console->render("lst_video_localview")));
    QVERIFY(moving("lst_video_remoteview"));
    EXPECT_NO_MORE();
}

void TestE2EWalk::publishScreenAndSubscribeTheMembers()
{
    console->showTab("tab_screen");
    // The console shares its own window.
    QVERIFY(console->select("lst_screen_lst", console->window()->windowTitle()));
    // Read after the selection, so the current item is the console's own window; its id is what
    // the engine should publish and, with the loopback prefix, what comes back.
    const QString own =
        console->list("lst_screen_lst")->currentItem()->data(Qt::UserRole).toString();
    console->type("lineEdit", "640");
    console->type("lineEdit_4", "400");
    console->type("lineEdit_5", "10");
    console->click("btn_screen_pub");
    QVERIFY(checked("btn_screen_pub"));
    QCOMPARE(caption("btn_screen_pub"), QString("unpubscrn"));
    QCOMPARE(QString::fromStdString(control::roomState(room()).publishedScreen), own);
    // The bitrate pair is applied when the engine confirms the publication.
    QTRY_COMPARE(control::roomState(room()).screenMaxBitrate, 4000000);
    // Needs no wait of its own, as the wait for the maximum has already seen the pair applied.
    QCOMPARE(control::roomState(room()).screenMinBitrate, 2000000);

    QListWidget *remote = console->list("lst_screen_lst_remote");
    // The member's screen has been there since its publication during the join; the loopback copy
    // of ours follows once publishing is confirmed, hence the wait.
    QTRY_COMPARE(remote->count(), 2);
    QCOMPARE(remote->item(0)->data(Qt::UserRole).toString(), QString("member-01#screen1"));
    QCOMPARE(remote->item(1)->data(Qt::UserRole).toString(), "loopback#" + own);

    QVERIFY(console->select("lst_screen_lst_remote", "member-01#screen1"));
    console->click("btn_screen_subscribe");
    QVERIFY(checked("btn_screen_subscribe"));
    QCOMPARE(caption("btn_screen_subscribe"), QString::fromUtf8("取消订阅"));
    QTRY_COMPARE(console->renderedDevice("lst_screen_remoteview"), QString("member-01#screen1"));
    QVERIFY(moving("lst_screen_remoteview"));
    // None of this reaches the pane.
    EXPECT_NO_MORE();
}

void TestE2EWalk::leave()
{
    // The same button joins and leaves; being checked, it now leaves, and no dialog is expected.
    console->click("btn_roomJoin");
    EXPECT_NEXT(roomMsg("\" 离开 \" \"成功\""));
    EXPECT_NO_MORE();
    QVERIFY(!checked("btn_roomJoin"));
    QCOMPARE(caption("btn_roomJoin"), QString::fromUtf8("加入房间"));
    // Counts the rooms the engine still holds, so a room the console left without releasing would
    // show here.
    QCOMPARE(control::roomsOpen(), 0);
    QVERIFY(!console->find<QCheckBox>("ckb_room_stats")->isEnabled());
    // Every panel is detached and reset; nothing was unpublished one by one.
    for (const char *name : {"btn_audio_openMicrophone_un", "btn_video_publishLocal_un",
                             "video/btn_video_subscribeRemote_un"}) {
        QVERIFY2(!checked(name), name);
        QVERIFY2(!console->button(name)->isEnabled(), name);
    }
    QVERIFY(!checked("btn_screen_pub"));
    QCOMPARE(caption("btn_screen_pub"), QString("pubscrn"));
    QCOMPARE(console->list("lst_screen_lst_remote")->count(), 0);
    QCOMPARE(console->list("lst_audio_localMicrophones")->count(), 0);
    QTRY_COMPARE(console->renderedDevice("lst_screen_remoteview"), QString());
}

void TestE2EWalk::close()
{
    // The window's own pane goes with it; the routing still carries the
    // last messages, written while the panels are torn down.
    PaneCapture capture;
    // Copied while the window still exists, for the key search at the end.
    const QStringList all = console->paneLines();
    console->destroy();
    delete console;
    // Keeps cleanupTestCase() from deleting the window a second time.
    console = nullptr;
    // The engine answered that release before uninit returned: the panel
    // writes the answer as it goes, and nothing comes later.
    settle();
    QCOMPARE(capture.lines(), (QStringList{QString::fromUtf8("\"Engine 释放 \" \"成功\""),
                                           QString::fromUtf8("\"Engine 被释放 \" \"成功\"")}));
    // Checked after settling, so that a callback still running or a late message would be noticed.
    QVERIFY(!orvo::lyn::ILYNEngine::Instance()->isWorking());
    QCOMPARE(control::callbacksInFlight(), 0);
    // Keys are never shown.
    for (const QString &line : all + capture.lines()) {
        QVERIFY2(!line.contains(kAccessKey) && !line.contains(kSecretKey), qPrintable(line));
    }
}

// As main() starts the console, on an X server of the test's own so that no
// other test's windows cover the views it photographs.
int main(int argc, char **argv)
{
    // Declared before the application object and so destroyed after it: the toolkit's connection
    // closes while the server is still there. A failed start is not fatal, only the pictures may
    // then be disturbed by other windows.
    PrivateXServer xserver;
    if (!xserver.start("1280x1024x24"))
        std::fprintf(stderr, "no private X server: screenshots use the shared display\n");
    // These attributes, the GL integration variable and the plugin path are read while
    // QApplication is constructed, so setting them later would have no effect on the platform
    // plugin.
    QCoreApplication::setAttribute(Qt::AA_UseOpenGLES, true);
    // Keeps the neighbours of a native widget, such as a view with an X window of its own, from
    // being turned into native windows too.
    QCoreApplication::setAttribute(Qt::AA_DontCreateNativeWidgetSiblings, true);
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    QCoreApplication::addLibraryPath("./plugins");
    initTextCodec();
    QApplication app(argc, argv);
    Use_Engine::enableLog();
    TestE2EWalk test;
    // The result is nonzero when a check failed, which makes it the exit code the test runner
    // needs.
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_walk.moc"
