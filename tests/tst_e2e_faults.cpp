#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QtTest>

#include <vector>

#include "consolewindow.h"
#include "control/standin_control.h"
#include "log2ui.h"
#include "lyn_engine.h"
#include "roomprofile.h"
#include "testsupport.h"
#include "use_engine.h"

using namespace e2e;
namespace control = standin::control;
using Op = control::Op;

namespace {

// Set in the child process that starts with a site the engine refuses
// (the settings are read once per process).
bool g_badSite = false;
const char kBadSite[] = "ftp://refused.standin.test/";
const char kBadSiteRow[] = "init refused: bad site";
const char kCancelRow[] = "join: nickname dialog cancelled";

enum Stage {
    Started,          // the window, nothing pressed
    Initialised,      // the engine initialised
    Joined,           // the room joined
    MicOpen,          // the microphone open
    CameraChosen,     // camera A at 640x480 selected
    Previewing,       // camera A previewed, not published
    CameraPublished,  // camera A published
    MemberCamera,     // bob's camera published and selected
    Subscribed,       // bob's camera subscribed, its drawing turned off
    ScreenChosen,     // the first screen selected
    ScreenPublished,  // the first screen published
    MemberScreen,     // bob's screen published and selected
    ScreenSubscribed, // bob's screen subscribed and drawn
};

QString scenario(const char *extra = "")
{
    return QStringLiteral(R"({"members": [], "loopback": false, "join_delay_ms": 10%1})")
        .arg(QString::fromUtf8(extra));
}

QString u(const char *s)
{
    return QString::fromUtf8(s);
}

} // namespace

Q_DECLARE_METATYPE(Stage)

// A failing answer for every engine operation whose result the console
// shows, refused in the call or failing in its result, and the cancelled
// nickname dialog, each in a fresh window on the stand-in engine: what the
// pane says, and that the pressed toggle is left as it was before the click
// (the engine's real state). Each row gets its window as far as its stage
// through the window fixture (waiting for everything that causes), then the
// fault is armed and its button pressed, so the lines that follow are
// exactly the press's.
class TestE2EFaults : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();
    void engineFaults_data();
    void engineFaults();
    void detachedPanels_data();
    void detachedPanels();
    void releaseWhileJoined_data();
    void releaseWhileJoined();
};

void TestE2EFaults::initTestCase()
{
    if (g_badSite) {
        writeSettingIni(QStringLiteral("[setting]\ninit_site=%1\n").arg(kBadSite));
    } else {
        removeSettingIni();
        // Loaded now, before a child process writes a setting.ini of its own
        // beside the executable.
        CRoomProfile::Instance();
    }
}

void TestE2EFaults::cleanupTestCase()
{
    if (g_badSite)
        removeSettingIni();
}

void TestE2EFaults::init()
{
    control::reset();
}

void TestE2EFaults::cleanup()
{
    control::clearFaults();
}

void TestE2EFaults::engineFaults_data()
{
    QTest::addColumn<Stage>("stage");
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("op"); // -1: the scenario or the engine's state makes it fail
    QTest::addColumn<bool>("inResult");
    QTest::addColumn<QString>("press");
    QTest::addColumn<QStringList>("lines"); // %room: the room id, %cam: our camera A
    QTest::addColumn<bool>("checked");      // afterwards: as before the click
    QTest::addColumn<QString>("caption");

    const QString fail = u("\"failed, ret=2018\"");
    const QString ok = u("\"成功\"");
    const QString room = u("\"--- Room \" %room ");

    QTest::newRow(kBadSiteRow)
        << Started << scenario() << -1 << false << "btn_engInit"
        << QStringList{u("\"Engine 开始初始化 \" \"failed, ret=2003\" \" 服务器：\" \"%1\"")
                           .arg(kBadSite)}
        << false << u("初始化");
    QTest::newRow("init result fails")
        << Started << scenario(R"(, "init_result": 2019)") << -1 << true << "btn_engInit"
        << QStringList{u("\"Engine 开始初始化 \" \"成功\" \" 服务器：\" "
                         "\"https://lyn.example.com/\""),
                       u("\"Engine 初始化 \" \"failed, ret=2019\"")}
        << false << u("初始化");
    QTest::newRow(kCancelRow) << Initialised << scenario() << -1 << false << "btn_roomJoin"
                              << QStringList() << false << u("加入房间");
    // The line names the room asked for, though no request was ever accepted.
    QTest::newRow("join: no room object")
        << Initialised << scenario(R"(, "refuse_rooms": ["*"])") << -1 << false << "btn_roomJoin"
        << QStringList{room + u("\" 开始加入 \" \"failed, ret=1008\"")} << false << u("加入房间");
    QTest::newRow("join result fails")
        << Initialised << scenario(R"(, "join_result": 2007)") << -1 << true << "btn_roomJoin"
        << QStringList{room + u("\" 开始加入 \" ") + ok, room + u("\" 网络状态：\" 1"),
                       room + u("\" 网络状态：\" 3"), room + u("\" 加入：\" \"failed, ret=2007\"")}
        << false << u("加入房间");

    const QString audio = u("\"---- Audio \" ");
    QTest::newRow("microphone open")
        << Joined << scenario() << int(Op::OpenMicrophone) << false << "btn_audio_openMicrophone_un"
        << QStringList{audio + u("\" 发布音频 \" ") + fail} << false << u("发布");
    QTest::newRow("microphone open result")
        << Joined << scenario() << int(Op::OpenMicrophone) << true << "btn_audio_openMicrophone_un"
        << QStringList{audio + u("\" 发布音频 \" ") + ok, audio + u("\" 本地音频打开：\" ") + fail}
        << false << u("发布");
    QTest::newRow("microphone close")
        << MicOpen << scenario() << int(Op::CloseMicrophone) << false
        << "btn_audio_openMicrophone_un" << QStringList{audio + u("\" 取消发布音频 \" ") + fail}
        << true << u("取消发布");
    QTest::newRow("microphone close result")
        << MicOpen << scenario() << int(Op::CloseMicrophone) << true
        << "btn_audio_openMicrophone_un"
        << QStringList{audio + u("\" 取消发布音频 \" ") + ok,
                       audio + u("\" 本地音频关闭：\" ") + fail}
        << true << u("取消发布");
    // Nothing to mute: the microphone is not open.
    QTest::newRow("microphone mute")
        << Joined << scenario() << -1 << false << "btn_audio_muteLocalMicrophone_un"
        << QStringList{audio + u("\" 闭音麦克风 \" \"failed, ret=2009\"")} << false << u("暂停");

    const QString video = u("\"---- Video \" ");
    QTest::newRow("preview") << CameraChosen << scenario() << int(Op::Preview) << false
                             << "btn_video_previewLocal_un"
                             << QStringList{"selfId =  %cam", video + u("\" 预览视频 \" ") + fail}
                             << false << u("预览");
    QTest::newRow("publish") << CameraChosen << scenario() << int(Op::Publish) << false
                             << "btn_video_publishLocal_un"
                             << QStringList{"selfId =  %cam", video + u("\" 发布视频 \" ") + fail}
                             << false << u("发布");
    QTest::newRow("publish result")
        << CameraChosen << scenario() << int(Op::Publish) << true << "btn_video_publishLocal_un"
        << QStringList{"selfId =  %cam", video + u("\" 发布视频 \" ") + ok,
                       video + u("\" 本地摄像头打开：\" ") + fail}
        << false << u("发布");
    QTest::newRow("unpublish") << CameraPublished << scenario() << int(Op::Unpublish) << false
                               << "btn_video_publishLocal_un"
                               << QStringList{video + u("\" 取消发布视频 \" ") + fail} << true
                               << u("取消发布");
    QTest::newRow("unpublish result") << CameraPublished << scenario() << int(Op::Unpublish) << true
                                      << "btn_video_publishLocal_un"
                                      << QStringList{video + u("\" 取消发布视频 \" ") + ok,
                                                     video + u("\" 本地摄像头关闭：\" ") + fail}
                                      << true << u("取消发布");
    // A previewed camera that is not published cannot be paused.
    QTest::newRow("camera pause") << Previewing << scenario() << -1 << false
                                  << "btn_video_muteLocal_un"
                                  << QStringList{video +
                                                 u("\" 暂停本地视频 \" \"failed, ret=2011\"")}
                                  << false << u("暂停");
    QTest::newRow("subscribe camera")
        << MemberCamera << scenario() << int(Op::Subscribe) << false
        << "video/btn_video_subscribeRemote_un" << QStringList{video + u("\" 订阅视频 \" ") + fail}
        << false << u("订阅");
    QTest::newRow("subscribe camera result")
        << MemberCamera << scenario() << int(Op::Subscribe) << true
        << "video/btn_video_subscribeRemote_un"
        << QStringList{video + u("\" 订阅视频 \" ") + ok,
                       video + u("\" 远端摄像头订阅：\" ") + fail}
        << false << u("订阅");
    QTest::newRow("render") << Subscribed << scenario() << int(Op::AttachRender) << false
                            << "btn_video_attachRemote_un"
                            << QStringList{video + u("\" 渲染视频 \" ") + fail} << false
                            << u("渲染");
    QTest::newRow("unsubscribe camera")
        << Subscribed << scenario() << int(Op::Unsubscribe) << false
        << "video/btn_video_subscribeRemote_un"
        << QStringList{video + u("\" 取消订阅视频 \" ") + fail} << true << u("取消订阅");
    QTest::newRow("unsubscribe camera result")
        << Subscribed << scenario() << int(Op::Unsubscribe) << true
        << "video/btn_video_subscribeRemote_un"
        << QStringList{video + u("\" 取消订阅视频 \" ") + ok,
                       video + u("\" 远端摄像头取消订阅：\" ") + fail}
        << true << u("取消订阅");

    // The screen panel writes nothing to the pane: its button tells.
    QTest::newRow("screen publish") << ScreenChosen << scenario() << int(Op::PublishScreen) << false
                                    << "btn_screen_pub" << QStringList() << false << "pubscrn";
    QTest::newRow("screen publish result")
        << ScreenChosen << scenario() << int(Op::PublishScreen) << true << "btn_screen_pub"
        << QStringList() << false << "pubscrn";
    QTest::newRow("screen subscribe")
        << MemberScreen << scenario() << int(Op::SubscribeScreen) << false << "btn_screen_subscribe"
        << QStringList() << false << u("订阅");
    QTest::newRow("screen subscribe result")
        << MemberScreen << scenario() << int(Op::SubscribeScreen) << true << "btn_screen_subscribe"
        << QStringList() << false << u("订阅");
    QTest::newRow("screen unpublish")
        << ScreenPublished << scenario() << int(Op::UnpublishScreen) << false << "btn_screen_pub"
        << QStringList() << true << "unpubscrn";
    QTest::newRow("screen unpublish result")
        << ScreenPublished << scenario() << int(Op::UnpublishScreen) << true << "btn_screen_pub"
        << QStringList() << true << "unpubscrn";
    QTest::newRow("screen unsubscribe")
        << ScreenSubscribed << scenario() << int(Op::UnsubscribeScreen) << false
        << "btn_screen_subscribe" << QStringList() << true << u("取消订阅");
    QTest::newRow("screen unsubscribe result")
        << ScreenSubscribed << scenario() << int(Op::UnsubscribeScreen) << true
        << "btn_screen_subscribe" << QStringList() << true << u("取消订阅");
}

void TestE2EFaults::engineFaults()
{
    QFETCH(Stage, stage);
    QFETCH(QString, scenario);
    QFETCH(int, op);
    QFETCH(bool, inResult);
    QFETCH(QString, press);
    QFETCH(QStringList, lines);
    QFETCH(bool, checked);
    QFETCH(QString, caption);

    if (QTest::currentDataTag() == QLatin1String(kBadSiteRow) && !g_badSite) {
        QProcess child;
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(),
                    {"--bad-site", QStringLiteral("engineFaults:%1").arg(kBadSiteRow)});
        QVERIFY(child.waitForFinished(120000));
        QStringList failures;
        for (const QString &line : QString::fromUtf8(child.readAll()).split('\n')) {
            if (line.startsWith("FAIL!") || line.contains("Actual") || line.contains("Expected"))
                failures << line;
        }
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 qPrintable(failures.join('\n')));
        return;
    }

    std::string error;
    QVERIFY2(control::loadScenario(scenario.toStdString(), &error), error.c_str());
    ConsoleWindow console;
    const std::string room = console.roomId().toStdString();

    if (stage >= Initialised)
        QVERIFY(console.initEngine());
    if (stage >= Joined)
        QVERIFY(console.joinRoom(QString(), true));
    const QString self = console.selfUser();
    const QString cam = self + "#cam1";
    switch (stage) {
    case MicOpen:
        QVERIFY(console.openMicrophone());
        // Its last answer: nothing of the open is still to come.
        QVERIFY(console.waitForLine(audioLine(u("\" 麦克风状态：\" 2"))));
        break;
    case CameraChosen:
    case Previewing:
    case CameraPublished:
        QVERIFY(console.chooseCamera(cam, "640x480 30"));
        if (stage == Previewing)
            QVERIFY(console.previewCamera());
        if (stage == CameraPublished) {
            QVERIFY(console.publishCamera(console.list("lst_video_localCameras")->currentRow()));
            QVERIFY(console.waitFor(
                [&] { return console.renderedDevice("lst_video_localview") == cam; }));
        }
        break;
    case MemberCamera:
    case Subscribed:
        QVERIFY(control::memberJoin(room, "bob", "Bob"));
        QCOMPARE(control::memberPublishCamera(room, "bob"), std::string("bob#cam1"));
        if (stage == Subscribed) {
            QVERIFY(console.subscribeCamera([](const QString &id) { return id == "bob#cam1"; }));
            // Drawn since the subscription was confirmed: turned off, so
            // that the render button's press asks to draw.
            console.click("btn_video_attachRemote_un");
            QVERIFY(console.waitFor(
                [&] { return console.renderedDevice("lst_video_remoteview").isEmpty(); }));
        } else {
            QVERIFY(console.chooseRemote("lst_video_remotePublishedCameras", "bob#cam1"));
        }
        break;
    case ScreenChosen:
        QVERIFY(console.chooseRow("lst_screen_lst", 0));
        break;
    case ScreenPublished:
        QVERIFY(console.publishScreen(0));
        break;
    case MemberScreen:
    case ScreenSubscribed:
        QVERIFY(control::memberJoin(room, "bob", "Bob"));
        QCOMPARE(control::memberPublishScreen(room, "bob"), std::string("bob#screen1"));
        if (stage == ScreenSubscribed)
            QVERIFY(console.subscribeScreen([](const QString &id) { return id == "bob#screen1"; }));
        else
            QVERIFY(console.chooseRemote("lst_screen_lst_remote", "bob#screen1"));
        break;
    default:
        break;
    }
    settle();
    const int seen = console.paneLines().size();

    if (op >= 0)
        control::injectFault(Op(op), 2018, inResult, 1);
    const unsigned long long delivered = control::callbacksDelivered();
    if (press == "btn_roomJoin") {
        if (QTest::currentDataTag() == QLatin1String(kCancelRow))
            rejectNextDialog();
        else
            acceptNextDialog();
    }
    QAbstractButton *button = console.button(press.toLatin1().constData());
    QSignalSpy toggles(button, &QAbstractButton::toggled);
    console.click(press.toLatin1().constData());

    lines.replaceInStrings("%room", console.roomId()).replaceInStrings("%cam", cam);
    if (!lines.isEmpty())
        console.nextLines(seen, lines.size());
    else if (inResult)
        QTRY_VERIFY(control::callbacksDelivered() > delivered);
    settle();
    const QStringList got = console.paneLines().mid(seen);
    QVERIFY2(got == lines, qPrintable(got.join('\n')));
    QCOMPARE(button->isChecked(), checked);
    QCOMPARE(button->text(), caption);
    // Only the click toggled the button (when it is a toggle): putting it
    // back sent no second request.
    QCOMPARE(toggles.count(), button->isCheckable() ? 1 : 0);

    // What the engine holds afterwards: the failure was real.
    const control::RoomState state = control::roomState(room);
    switch (stage) {
    case Started:
        QVERIFY(!orvo::lyn::ILYNEngine::Instance()->isWorking());
        break;
    case Initialised:
        QVERIFY(!state.joined);
        // No room object is held for a room that was not joined.
        QCOMPARE(control::roomsOpen(), 0);
        // Nothing attached the media panels.
        QVERIFY(!console.button("btn_video_publishLocal_un")->isEnabled());
        QCOMPARE(console.list("lst_audio_localMicrophones")->count(), 0);
        QVERIFY(!console.find<QCheckBox>("ckb_room_stats")->isEnabled());
        break;
    case Joined:
        QVERIFY(!state.microphoneOpen);
        QVERIFY(!state.microphoneMuted);
        break;
    case MicOpen:
        QVERIFY(state.microphoneOpen);
        break;
    case CameraChosen:
        QCOMPARE(state.previewCamera, std::string());
        QCOMPARE(state.publishedCamera, std::string());
        QCOMPARE(console.renderedDevice("lst_video_localview"), QString());
        break;
    case Previewing:
        QCOMPARE(state.previewCamera, cam.toStdString());
        QVERIFY(!state.cameraMuted);
        break;
    case CameraPublished:
        // Still published, and still drawn in the local view.
        QCOMPARE(state.publishedCamera, cam.toStdString());
        QCOMPARE(console.renderedDevice("lst_video_localview"), cam);
        break;
    case MemberCamera:
        QVERIFY(state.subscribedCameras.empty());
        QCOMPARE(console.renderedDevice("lst_video_remoteview"), QString());
        break;
    case Subscribed:
        // Still subscribed; still not drawn (the render press drew nothing).
        QCOMPARE(state.subscribedCameras, std::vector<std::string>{"bob#cam1"});
        QCOMPARE(console.renderedDevice("lst_video_remoteview"), QString());
        break;
    case ScreenChosen:
        QCOMPARE(state.publishedScreen, std::string());
        break;
    case ScreenPublished:
        QVERIFY(!state.publishedScreen.empty());
        break;
    case MemberScreen:
        QVERIFY(state.subscribedScreens.empty());
        QCOMPARE(console.renderedDevice("lst_screen_remoteview"), QString());
        break;
    case ScreenSubscribed:
        QCOMPARE(state.subscribedScreens, std::vector<std::string>{"bob#screen1"});
        // A failed unsubscribe result still detaches the view; a refused
        // request changes nothing.
        QCOMPARE(console.renderedDevice("lst_screen_remoteview"),
                 inResult ? QString() : QString("bob#screen1"));
        break;
    }
}

namespace {

enum Detached {
    BeforeJoin,   // initialised, never joined
    AfterLeave,   // left with everything running
    AfterRelease, // released the engine with everything running
};

// Brings the window to a joined room with the microphone open, camera A
// previewed and published, bob's camera subscribed and rendered, a screen
// published and bob's screen subscribed, so that every panel has current
// ids to forget.
bool runEverything(ConsoleWindow &console)
{
    const std::string room = console.roomId().toStdString();
    const QString cam = console.selfUser() + "#cam1";
    if (!control::memberJoin(room, "bob", "Bob") ||
        control::memberPublishCamera(room, "bob") != "bob#cam1" ||
        control::memberPublishScreen(room, "bob") != "bob#screen1")
        return false;
    if (!console.openMicrophone() || !console.chooseCamera(cam, "640x480 30") ||
        !console.previewCamera() || !console.publishCamera(0))
        return false;
    const auto bob = [](const QString &id) { return id.startsWith("bob#"); };
    // Subscribed, it is drawn: the render button shows it.
    if (!console.subscribeCamera(bob) || !console.button("btn_video_attachRemote_un")->isChecked())
        return false;
    return console.publishScreen(0) && console.subscribeScreen(bob);
}

// The stand-in's log from byte `from` on, one entry per line.
QStringList engineLogFrom(qint64 from)
{
    QFile file(QString::fromStdString(control::logFilePath()));
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
        return QStringList();
    return QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts);
}

qint64 engineLogSize()
{
    return QFile(QString::fromStdString(control::logFilePath())).size();
}

// The first line holding `text`, or -1.
int lineWith(const QStringList &lines, const QString &text)
{
    for (int i = 0; i < lines.size(); ++i) {
        if (lines[i].contains(text))
            return i;
    }
    return -1;
}

} // namespace

Q_DECLARE_METATYPE(Detached)

// Every button of every page, pressed while the panels are detached: before
// any join, after leaving and after releasing the engine with everything
// running. Each button is enabled first, as whatever click order might have
// left it: no slot may reach a module that is gone (that crashes), none
// writes a line, and no toggle is left showing something that is not there.
void TestE2EFaults::detachedPanels_data()
{
    QTest::addColumn<Detached>("when");
    QTest::addColumn<QStringList>("buttons");

    const QStringList audio{"btn_audio_openMicrophone_un",
                            "btn_audio_muteLocalMicrophone_un",
                            "btn_audio_muteLocalSpeaker_un",
                            "btn_audio_playoutGain",
                            "audio/btn_video_subscribeRemote_un",
                            "ckb_audio_aec",
                            "ckb_audio_dae",
                            "ckb_audio_agc",
                            "ckb_audio_ns",
                            "ckb_audio_hpf"};
    const QStringList video{"btn_video_previewLocal_un",
                            "btn_video_publishLocal_un",
                            "btn_video_muteLocal_un",
                            "btn_video_setBitrate",
                            "btn_video_changeCapbility",
                            "btn_video_showBitrates",
                            "video/btn_video_subscribeRemote_un",
                            "btn_video_attachRemote_un"};
    const QStringList screen{"btn_screen_pub", "btn_screen_subscribe"};
    const QStringList room{"ckb_room_stats", "btn_scheduleRoom", "btn_cancelRoom"};
    const struct {
        const char *name;
        Detached when;
    } stages[] = {
        {"before join", BeforeJoin}, {"after leave", AfterLeave}, {"after release", AfterRelease}};
    for (const auto &stage : stages) {
        QTest::addRow("%s: audio", stage.name) << stage.when << audio;
        QTest::addRow("%s: video", stage.name) << stage.when << video;
        QTest::addRow("%s: screen", stage.name) << stage.when << screen;
        QTest::addRow("%s: room and engine", stage.name) << stage.when << room;
    }
}

void TestE2EFaults::detachedPanels()
{
    QFETCH(Detached, when);
    QFETCH(QStringList, buttons);

    QVERIFY(control::loadScenario(scenario().toStdString()));
    ConsoleWindow console;
    const std::string room = console.roomId().toStdString();
    QVERIFY(console.initEngine());
    if (when != BeforeJoin) {
        QVERIFY(console.joinRoom(QString(), true));
        QVERIFY(runEverything(console));
        if (when == AfterLeave)
            QVERIFY(console.leaveRoom());
        else
            QVERIFY(console.releaseEngine());
    }
    settle();
    const int seen = console.paneLines().size();
    const control::RoomState before = control::roomState(room);

    for (const QString &name : buttons) {
        const QByteArray path = name.toLatin1();
        QAbstractButton *button = console.button(path.constData());
        button->setEnabled(true);
        const bool wasChecked = button->isChecked();
        // Twice: a toggle that did flip is pressed back the other way too.
        for (int press = 0; press < 2; ++press) {
            console.click(path.constData());
            settle();
        }
        const bool toggle = name.startsWith("btn_") && button->isCheckable() &&
                            !name.contains("playoutGain") && !name.startsWith("audio/");
        if (toggle)
            QVERIFY2(button->isChecked() == wasChecked && !button->isChecked(), path.constData());
        QVERIFY2(console.paneLines().size() == seen,
                 qPrintable(name + ": " + console.paneLines().mid(seen).join('\n')));
    }
    // The engine was asked nothing about a room.
    const control::RoomState after = control::roomState(room);
    QCOMPARE(after.exists, before.exists);
    QCOMPARE(after.publishedCamera, before.publishedCamera);
    QCOMPARE(after.cameraMinBitrate, before.cameraMinBitrate);
    QCOMPARE(after.microphoneOpen, before.microphoneOpen);
}

// Releasing the engine while joined, with its button or by closing the
// window, leaves the room first exactly as the leave button does, then
// hands the room back, then releases the engine: the stand-in's own log
// shows that order.
void TestE2EFaults::releaseWhileJoined_data()
{
    QTest::addColumn<bool>("closeWindow");
    QTest::newRow("销毁SDK") << false;
    QTest::newRow("window closed") << true;
}

void TestE2EFaults::releaseWhileJoined()
{
    QFETCH(bool, closeWindow);

    QVERIFY(control::loadScenario(scenario().toStdString()));
    PaneCapture capture;
    ConsoleWindow console;
    QVERIFY(console.initEngine());
    QVERIFY(console.joinRoom(QString(), true));
    QVERIFY(runEverything(console));
    const QString roomId = console.roomId();
    const std::string room = roomId.toStdString();
    // Statistics on, so that the box has figures to go stale.
    console.click("ckb_room_stats");
    QVERIFY(control::roomState(room).statsEnabled);
    auto *send = console.find<QLabel>("gpb_stats_send");
    QVERIFY(console.waitFor([send] { return send->text() != "0"; }));
    settle();
    const qint64 logStart = engineLogSize();
    capture.clear();

    if (closeWindow)
        console.destroy();
    else
        console.click("btn_engUninit");

    QVERIFY(!orvo::lyn::ILYNEngine::Instance()->isWorking());
    QCOMPARE(control::roomsOpen(), 0);
    const QStringList log = engineLogFrom(logStart);
    const int left = lineWith(log, QStringLiteral("room %1: left").arg(roomId));
    const int released = lineWith(log, QStringLiteral("room %1: released").arg(roomId));
    const int uninit = lineWith(log, QStringLiteral("uninit: closing 0 room(s)"));
    QVERIFY2(left >= 0 && released > left && uninit > released, qPrintable(log.join('\n')));
    // The lines of the leave button, then the release's.
    QCOMPARE(capture.lines().mid(0, 2), (QStringList{roomLine(roomId, u("\" 离开 \" \"成功\"")),
                                                     u("\"Engine 释放 \" \"成功\"")}));
    if (closeWindow)
        return;

    // The panels look detached, as after the leave button.
    QAbstractButton *join = console.button("btn_roomJoin");
    QVERIFY(!join->isChecked());
    QCOMPARE(join->text(), u("加入房间"));
    for (const char *name : {"btn_audio_openMicrophone_un", "btn_video_publishLocal_un",
                             "video/btn_video_subscribeRemote_un", "btn_screen_pub"})
        QVERIFY2(!console.button(name)->isChecked(), name);
    QVERIFY(!console.button("btn_video_previewLocal_un")->isEnabled());
    QCOMPARE(console.list("lst_audio_localMicrophones")->count(), 0);
    QCOMPARE(console.list("lst_video_remotePublishedCameras")->count(), 0);
    QCOMPARE(console.list("lst_screen_lst")->count(), 0);
    QVERIFY(!console.find<QCheckBox>("ckb_room_stats")->isEnabled());
    // No stale figures, now or at the next refresh.
    QCOMPARE(send->text(), QString("0"));
    QCOMPARE(console.find<QLabel>("gpb_stats_recv")->text(), QString("0"));
}

int main(int argc, char **argv)
{
    std::vector<char *> args;
    for (int i = 0; i < argc; ++i) {
        if (QByteArray(argv[i]) == "--bad-site")
            g_badSite = true;
        else
            args.push_back(argv[i]);
    }
    int count = int(args.size());
    args.push_back(nullptr);
    QApplication app(count, args.data());
    Use_Engine::enableLog();
    TestE2EFaults test;
    return QTest::qExec(&test, count, args.data());
}

#include "tst_e2e_faults.moc"
