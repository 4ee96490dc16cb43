#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QListWidget>
#include <QProcess>
#include <QtTest>

#include <vector>

#include "consolewindow.h"
#include "log2ui.h"
#include "lyn_engine.h"
#include "roomprofile.h"
#include "standin_control.h"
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

enum Stage {
    Started,      // the window, nothing pressed
    Initialised,  // the engine initialised
    Joined,       // the room joined
    MicOpen,      // the test-tone microphone open
    CameraChosen, // camera A at 640x480 selected
    MemberCamera, // bob's camera published and selected
    Subscribed,   // bob's camera subscribed
    ScreenChosen, // the first screen selected
    MemberScreen  // bob's screen published and selected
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

const char *tabOf(const QString &button)
{
    if (button.startsWith("btn_audio"))
        return "tab_audio";
    if (button.startsWith("btn_screen"))
        return "tab_screen";
    return "tab_video";
}

} // namespace

Q_DECLARE_METATYPE(Stage)

// A failing answer for every engine operation whose result the console
// shows, each in a fresh window on the stand-in engine: what the pane says
// and how the pressed button is left. Each row gets its window as far as
// its stage (waiting for everything that causes), then the fault is armed
// and its button pressed, so the lines that follow are exactly the press's.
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
    QTest::addColumn<int>("op"); // -1: the scenario makes it fail
    QTest::addColumn<bool>("inResult");
    QTest::addColumn<QString>("press");
    QTest::addColumn<QStringList>("lines"); // %room: the room id, %cam: our camera A
    QTest::addColumn<bool>("checked");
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
    // roomId_ is still empty: no join request was ever accepted.
    QTest::newRow("join: no room object")
        << Initialised << scenario(R"(, "refuse_rooms": ["*"])") << -1 << false << "btn_roomJoin"
        << QStringList{u("\"--- Room \"  \" 开始加入 \" \"failed, ret=1008\"")} << true
        << u("加入房间");
    QTest::newRow("join result fails")
        << Initialised << scenario(R"(, "join_result": 2007)") << -1 << true << "btn_roomJoin"
        << QStringList{room + u("\" 开始加入 \" ") + ok, room + u("\" 网络状态：\" 1"),
                       room + u("\" 网络状态：\" 3"), room + u("\" 加入：\" \"failed, ret=2007\"")}
        << true << u("离开房间");

    const QString audio = u("\"---- Audio \" ");
    QTest::newRow("microphone open")
        << Joined << scenario() << int(Op::OpenMicrophone) << false << "btn_audio_openMicrophone_un"
        << QStringList{audio + u("\" 发布音频 \" ") + fail} << true << u("发布");
    QTest::newRow("microphone open result")
        << Joined << scenario() << int(Op::OpenMicrophone) << true << "btn_audio_openMicrophone_un"
        << QStringList{audio + u("\" 发布音频 \" ") + ok, audio + u("\" 本地音频打开：\" ") + fail}
        << true << u("取消发布");
    QTest::newRow("microphone close")
        << MicOpen << scenario() << int(Op::CloseMicrophone) << false
        << "btn_audio_openMicrophone_un" << QStringList{audio + u("\" 取消发布音频 \" ") + fail}
        << false << u("取消发布");
    QTest::newRow("microphone close result")
        << MicOpen << scenario() << int(Op::CloseMicrophone) << true
        << "btn_audio_openMicrophone_un"
        << QStringList{audio + u("\" 取消发布音频 \" ") + ok,
                       audio + u("\" 本地音频关闭：\" ") + fail}
        << false << u("发布");

    const QString video = u("\"---- Video \" ");
    QTest::newRow("preview") << CameraChosen << scenario() << int(Op::Preview) << false
                             << "btn_video_previewLocal_un"
                             << QStringList{"selfId =  %cam", video + u("\" 预览视频 \" ") + fail}
                             << true << u("预览");
    QTest::newRow("publish") << CameraChosen << scenario() << int(Op::Publish) << false
                             << "btn_video_publishLocal_un"
                             << QStringList{"selfId =  %cam", video + u("\" 发布视频 \" ") + fail}
                             << true << u("发布");
    QTest::newRow("publish result")
        << CameraChosen << scenario() << int(Op::Publish) << true << "btn_video_publishLocal_un"
        << QStringList{"selfId =  %cam", video + u("\" 发布视频 \" ") + ok,
                       video + u("\" 本地摄像头打开：\" ") + fail}
        << true << u("取消发布");
    QTest::newRow("subscribe camera")
        << MemberCamera << scenario() << int(Op::Subscribe) << false
        << "video/btn_video_subscribeRemote_un" << QStringList{video + u("\" 订阅视频 \" ") + fail}
        << true << u("订阅");
    QTest::newRow("subscribe camera result")
        << MemberCamera << scenario() << int(Op::Subscribe) << true
        << "video/btn_video_subscribeRemote_un"
        << QStringList{video + u("\" 订阅视频 \" ") + ok,
                       video + u("\" 远端摄像头订阅：\" ") + fail}
        << true << u("取消订阅");
    QTest::newRow("render") << Subscribed << scenario() << int(Op::AttachRender) << false
                            << "btn_video_attachRemote_un"
                            << QStringList{video + u("\" 渲染视频 \" ") + fail} << true
                            << u("渲染");

    // The screen panel writes nothing to the pane: its button tells.
    QTest::newRow("screen publish") << ScreenChosen << scenario() << int(Op::PublishScreen) << false
                                    << "btn_screen_pub" << QStringList() << true << "pubscrn";
    QTest::newRow("screen publish result")
        << ScreenChosen << scenario() << int(Op::PublishScreen) << true << "btn_screen_pub"
        << QStringList() << true << "unpubscrn";
    QTest::newRow("screen subscribe")
        << MemberScreen << scenario() << int(Op::SubscribeScreen) << false << "btn_screen_subscribe"
        << QStringList() << true << u("订阅");
    QTest::newRow("screen subscribe result")
        << MemberScreen << scenario() << int(Op::SubscribeScreen) << true << "btn_screen_subscribe"
        << QStringList() << true << u("取消订阅");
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
    const char *tab = tabOf(press);

    if (stage >= Initialised)
        QVERIFY(console.initEngine());
    if (stage >= Joined) {
        QVERIFY(console.joinRoom());
        console.showTab(tab);
    }
    const QString self = console.selfUser();
    const QString cam = self + "#cam1";
    if (stage == MicOpen) {
        QVERIFY(console.select("lst_audio_localMicrophones", self + "#mic-tone"));
        console.click("btn_audio_openMicrophone_un");
        QVERIFY(console.waitForLine(audioLine(u("\" 麦克风状态：\" 2"))));
    }
    if (stage == CameraChosen) {
        QVERIFY(console.select("lst_video_localCameras", cam));
        auto *sizes = console.find<QComboBox>("cbo_video_resolutions");
        sizes->setCurrentIndex(sizes->findText("640x480 30"));
        QVERIFY(sizes->currentIndex() >= 0);
    }
    if (stage == MemberCamera || stage == Subscribed) {
        QVERIFY(control::memberJoin(room, "bob", "Bob"));
        QCOMPARE(control::memberPublishCamera(room, "bob"), std::string("bob#cam1"));
        QVERIFY(console.waitForLine(videoLine(u("\" 摄像头发布：\" bob#cam1"))));
        QVERIFY(console.select("lst_video_remotePublishedCameras", "bob#cam1"));
    }
    if (stage == Subscribed) {
        console.click("video/btn_video_subscribeRemote_un");
        QVERIFY(console.waitForLine(videoLine(u("\" 远端摄像头订阅：\" \"成功\""))));
        QTRY_COMPARE(console.renderedDevice("lst_video_remoteview"), QString("bob#cam1"));
    }
    if (stage == ScreenChosen) {
        QListWidget *screens = console.list("lst_screen_lst");
        QVERIFY(screens->count() > 0);
        QVERIFY(console.select("lst_screen_lst", screens->item(0)->data(Qt::UserRole).toString()));
    }
    if (stage == MemberScreen) {
        QVERIFY(control::memberJoin(room, "bob", "Bob"));
        QCOMPARE(control::memberPublishScreen(room, "bob"), std::string("bob#screen1"));
        QTRY_COMPARE(console.list("lst_screen_lst_remote")->count(), 1);
        QVERIFY(console.select("lst_screen_lst_remote", "bob#screen1"));
    }
    settle();
    const int seen = console.paneLines().size();

    if (op >= 0)
        control::injectFault(Op(op), 2018, inResult, 1);
    const unsigned long long delivered = control::callbacksDelivered();
    if (press == "btn_roomJoin")
        acceptNextDialog();
    console.click(press.toLatin1().constData());

    lines.replaceInStrings("%room", console.roomId()).replaceInStrings("%cam", cam);
    if (!lines.isEmpty())
        console.nextLines(seen, lines.size());
    else if (inResult)
        QTRY_VERIFY(control::callbacksDelivered() > delivered);
    settle();
    QCOMPARE(console.paneLines().mid(seen), lines);
    QAbstractButton *button = console.button(press.toLatin1().constData());
    QCOMPARE(button->isChecked(), checked);
    QCOMPARE(button->text(), caption);

    // What the engine holds afterwards: the failure was real.
    const control::RoomState state = control::roomState(room);
    switch (stage) {
    case Started:
        QVERIFY(!orvo::lyn::ILYNEngine::Instance()->isWorking());
        break;
    case Initialised:
        QVERIFY(!state.joined);
        // Nothing attached the media panels.
        QVERIFY(!console.button("btn_video_publishLocal_un")->isEnabled());
        QCOMPARE(console.list("lst_audio_localMicrophones")->count(), 0);
        QVERIFY(!console.find<QCheckBox>("ckb_room_stats")->isEnabled());
        break;
    case Joined:
        QVERIFY(!state.microphoneOpen);
        break;
    case MicOpen:
        QVERIFY(state.microphoneOpen);
        break;
    case CameraChosen:
        QCOMPARE(state.previewCamera, std::string());
        QCOMPARE(state.publishedCamera, std::string());
        QCOMPARE(console.renderedDevice("lst_video_localview"), QString());
        break;
    case MemberCamera:
        QVERIFY(state.subscribedCameras.empty());
        QCOMPARE(console.renderedDevice("lst_video_remoteview"), QString());
        break;
    case Subscribed:
        // The subscription's own attachment stays; the render press added nothing.
        QCOMPARE(console.renderedDevice("lst_video_remoteview"), QString("bob#cam1"));
        break;
    case ScreenChosen:
        QCOMPARE(state.publishedScreen, std::string());
        break;
    case MemberScreen:
        QVERIFY(state.subscribedScreens.empty());
        QCOMPARE(console.renderedDevice("lst_screen_remoteview"), QString());
        break;
    }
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
