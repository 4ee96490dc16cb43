#include <QComboBox>
#include <QPlainTextEdit>
#include <QTemporaryFile>
#include <QTextEdit>
#include <QtTest>

#include <thread>

#include "console_process.h"
#include "consolewindow.h"
#include "lyn_howtodo.h"
#include "private_xserver.h"
#include "room_session.h"
#include "use_audio.h"
#include "use_engine.h"

using namespace roomtest;
namespace control = standin::control;

// The room panel inside the main window.
class TestRoomWindow : public QObject
{
    Q_OBJECT
public:
    // Started as the console starts.
    static void initMain() { initMainSettings(); }

private slots:
    void initTestCase();
    void cleanupTestCase();
    void notificationShownLiterally();
    void windowClosedWhileJoined();
    void viewOnABackgroundPageDrawsNothing();
    void forgedLineFromAMemberIdStaysOneLine();
    void pluginsOnlyBesideTheExecutable_data();
    void pluginsOnlyBesideTheExecutable();
};

void TestRoomWindow::initTestCase()
{
    removeSettingIni();
    writeCredentialsIni(
        QStringLiteral("[fallback]\naccessKey=shutdown-ak\nsecretKey=shutdown-sk\n"));
    control::reset();
    QVERIFY(control::loadScenario(R"({"members": [
        {"id": "m1", "join_ms": 0, "mic_ms": 0, "camera": {"at_ms": 0}},
        {"id": "m2", "join_ms": 0, "mic_ms": 0, "leave_ms": 200}]})"));
}

void TestRoomWindow::cleanupTestCase()
{
    removeCredentialsIni();
}

void TestRoomWindow::notificationShownLiterally()
{
    lyn_howtodo window;
    auto *room = window.findChild<Use_Room *>("room");
    // Ids come from other members: markup in them is text, not formatting.
    std::thread engine(
        [room] { room->onStreamKeepAliveTimeoutNotify("<b>u&amp;1</b>", "n", 1, "d", 7); });
    engine.join();
    auto *pane = window.findChild<QPlainTextEdit *>("txt_operateLog");
    QTRY_COMPARE(pane->toPlainText(),
                 QString("\"--- Room \"  \" onStreamKeepAliveTimeoutNotify\" <b>u&amp;1</b>"));
}

// Closed while a room is joined, the microphone open and callbacks flowing:
// everything is handed back and nothing reaches a destroyed panel.
void TestRoomWindow::windowClosedWhileJoined()
{
    PaneCapture pane;
    auto *window = new lyn_howtodo;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    auto *engine = window->findChild<Use_Engine *>("engine");
    window->findChild<QPushButton *>("btn_engInit")->click();
    QTRY_VERIFY_WITH_TIMEOUT(engine->isWorking(), 10000);

    auto *room = window->findChild<Use_Room *>("room");
    QVERIFY(joinAndWait(*room, pane, "w-shutdown"));
    auto *codecs = room->findChild<QComboBox *>("cbo_audio_codecs");
    codecs->setCurrentIndex(codecs->findData(QString("opus")));
    room->findChild<QPushButton *>("btn_audio_openMicrophone_un")->click();
    QVERIFY(pane.waitFor(audioLine("\" 本地音频打开：\" \"成功\"")));
    room->findChild<Use_Audio *>("audio")->on_monitorAudioLevel(true);
    QVERIFY(pane.waitForPrefix(audioLine("\" 语音能量 in：\"")));
    QVERIFY(control::roomState("w-shutdown").microphoneOpen);
    control::memberMicrophone("w-shutdown", "m1", false);

    window->close();
    delete window;

    QCOMPARE(control::roomsOpen(), 0);
    QCOMPARE(control::callbacksInFlight(), 0);
    QVERIFY(control::drain());
    QCoreApplication::processEvents();
    QVERIFY(!orvo::lyn::ILYNEngine::Instance()->isWorking());

    // The lines written while the window closed (the panels' destructors
    // leave the room and release the engine) end the transcript, in order.
    QFile file(lyn_howtodo::transcriptPath());
    QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(file.fileName()));
    QStringList lines;
    // Each line after its time stamp, "yyyy-MM-dd HH:mm:ss.zzz ".
    for (const QString &line : QString::fromUtf8(file.readAll()).split('\n', Qt::SkipEmptyParts))
        lines << line.mid(24);
    const QStringList last{roomLine("w-shutdown", "\" 离开 \" \"成功\""),
                           "\"Engine 释放 \" \"成功\"", "\"Engine 被释放 \" \"成功\""};
    QVERIFY2(lines.size() >= last.size(), qPrintable(lines.join('\n')));
    QCOMPARE(lines.mid(lines.size() - last.size()), last);
}

// A video view on a page in the background draws nothing; the view on the
// page in front is the clock. Brought to the front, it draws again.
void TestRoomWindow::viewOnABackgroundPageDrawsNothing()
{
    using control::framesDrawn;
    const QString room = QStringLiteral("pages-room");
    e2e::ConsoleWindow console;
    QVERIFY(console.initEngine());
    QVERIFY(console.joinRoom(room, true));
    QVERIFY(console.chooseRow("lst_video_localCameras", 0));
    QVERIFY(console.previewCamera());
    QCOMPARE(control::memberPublishScreen(room.toStdString(), "m1"), std::string("m1#screen1"));
    QVERIFY(console.subscribeScreen([](const QString &id) { return id == "m1#screen1"; }));
    orvo::lyn::IVideoRender *camera = console.render("lst_video_localview");
    orvo::lyn::IVideoRender *screen = console.render("lst_screen_remoteview");
    QVERIFY(camera && screen && camera != screen);

    struct Page {
        const char *tab;
        orvo::lyn::IVideoRender *front;
        orvo::lyn::IVideoRender *back;
    };
    // The second page brings back the view the first one hid.
    for (const Page &page :
         {Page{"tab_video", camera, screen}, Page{"tab_screen", screen, camera}}) {
        console.showTab(page.tab);
        auto frontDraws = [&](uint64_t n) {
            const uint64_t target = framesDrawn(page.front) + n;
            return QTest::qWaitFor([&] { return framesDrawn(page.front) >= target; }, 20000);
        };
        // Within a few frames the hidden view notices.
        QVERIFY2(frontDraws(6), page.tab);
        const uint64_t whileHidden = framesDrawn(page.back);
        QVERIFY2(frontDraws(20), page.tab);
        QCOMPARE(framesDrawn(page.back), whileHidden);
    }
    console.showTab("tab_video");
    const uint64_t hidden = framesDrawn(camera);
    QTRY_VERIFY_WITH_TIMEOUT(framesDrawn(camera) >= hidden + 2, 20000);
    QVERIFY(console.leaveRoom());
    QVERIFY(console.releaseEngine());
}

// Another member's id holds a line break and a copy of the console's own
// join line: the pane shows the member's line as one paragraph and nothing
// that reads as a second join.
void TestRoomWindow::forgedLineFromAMemberIdStaysOneLine()
{
    const QString room = QStringLiteral("forge-room");
    const QString joined = QStringLiteral("\"--- Room \" %1 \" 加入：\" \"成功\"").arg(room);
    QTemporaryFile scenario;
    QVERIFY(scenario.open());
    // The id, as JSON text: a line feed, then the forged line. It publishes
    // once the panels listen.
    const QString forgedId = QStringLiteral("evil\\n") + QString(joined).replace('"', "\\\"");
    scenario.write(QStringLiteral(R"({"join_delay_ms": 0, "members": [
        {"id": "%1", "join_ms": 0, "camera": {"at_ms": 1000}}]})")
                       .arg(forgedId)
                       .toUtf8());
    scenario.flush();
    control::reset();
    qputenv("LYN_STANDIN_SCENARIO", QFile::encodeName(scenario.fileName()));

    e2e::ConsoleWindow console;
    const bool ran = console.initEngine() && console.joinRoom(room, true);
    qunsetenv("LYN_STANDIN_SCENARIO");
    QVERIFY(ran);
    const QString published = QStringLiteral("\"---- Video \" \" 摄像头发布：\" evil\\n") + joined +
                              QStringLiteral("#cam1");
    QVERIFY2(console.waitForLine(published), qPrintable(console.paneLines().join('\n')));
    QCOMPARE(console.paneLines().count(joined), 1);
    for (const QString &line : console.paneLines())
        QVERIFY2(!line.startsWith(QStringLiteral("\"--- Room \" ")) || !line.contains("evil"),
                 qPrintable(line));
    QVERIFY(console.leaveRoom());
    QVERIFY(console.releaseEngine());
}

void TestRoomWindow::pluginsOnlyBesideTheExecutable_data()
{
    QTest::addColumn<bool>("besideExecutable");
    QTest::addColumn<bool>("loaded");

    // Started from a folder someone else filled: its plug-ins are not code
    // of the installation.
    QTest::newRow("in the working directory") << false << false;
    QTest::newRow("beside the executable") << true << true;
}

void TestRoomWindow::pluginsOnlyBesideTheExecutable()
{
    QFETCH(bool, besideExecutable);
    QFETCH(bool, loaded);

    ConsoleProcess console;
    QVERIFY(console.install());
    const QString folder = (besideExecutable ? console.binDir() : console.workDir()) +
                           QStringLiteral("/plugins/imageformats");
    QVERIFY(QDir().mkpath(folder));
    const QString probe = folder + QStringLiteral("/liblyn_probe.so");
    QVERIFY(QFile::copy(QStringLiteral(LYN_PROBE_PLUGIN), probe));
    // A witness where the toolkit always looks (the executable's own folder),
    // to know when it has loaded its image plug-ins.
    const QString witnessFolder = console.binDir() + QStringLiteral("/imageformats");
    QVERIFY(QDir().mkpath(witnessFolder));
    const QString witness = witnessFolder + QStringLiteral("/liblyn_probe.so");
    QVERIFY(QFile::copy(QStringLiteral(LYN_PROBE_PLUGIN), witness));

    PrivateXServer xserver;
    QVERIFY2(console.startOnOwnDisplay(xserver),
             console.process().readAllStandardError().constData());
    // Of two plug-ins with one key the first found is loaded; either one
    // tells that the toolkit has loaded its image plug-ins.
    QTRY_VERIFY_WITH_TIMEOUT(
        QFileInfo::exists(probe + ".loaded") || QFileInfo::exists(witness + ".loaded"), 30000);
    QCOMPARE(QFileInfo::exists(probe + ".loaded"), loaded);
    console.stop();
}

QTEST_MAIN(TestRoomWindow)
#include "tst_roomwindow.moc"
