// The console on a machine with devices of its own, which the test plugs in
// through a test device provider: the panels list them before the synthetic
// ones, and closing the window while a device's pipeline is in error (its
// camera or microphone unplugged mid-stream) is clean.

#include <QApplication>
#include <QListWidget>
#include <QtTest>

#include "consolewindow.h"
#include "control/standin_control.h"
#include "test_devices.h"
#include "testsupport.h"
#include "use_engine.h"

using namespace e2e;
namespace control = standin::control;
namespace devices = testdevices;

namespace {

const char kScenario[] = R"({"members": [], "join_delay_ms": 10})";

int engineLines(const QString &text)
{
    QFile file(QString::fromStdString(control::logFilePath()));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    return QString::fromUtf8(file.readAll()).count(text);
}

} // namespace

class TestE2EDevices : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();
    void devicesListedFirst();
    void closingWhileAPipelineErrs_data();
    void closingWhileAPipelineErrs();
};

void TestE2EDevices::initTestCase()
{
    removeSettingIni();
    devices::plug(devices::Camera, "e2e-cam", "E2E camera", {{640, 480, 30}, {320, 240, 15}});
    devices::plug(devices::Microphone, "e2e-mic", "E2E microphone");
}

void TestE2EDevices::init()
{
    control::reset();
    QVERIFY(control::loadScenario(kScenario));
}

void TestE2EDevices::cleanup()
{
    // A device a case unplugged comes back for the next.
    for (const char *key : {"e2e-cam", "e2e-mic"})
        devices::unplug(key);
    devices::plug(devices::Camera, "e2e-cam", "E2E camera", {{640, 480, 30}, {320, 240, 15}});
    devices::plug(devices::Microphone, "e2e-mic", "E2E microphone");
}

void TestE2EDevices::devicesListedFirst()
{
    ConsoleWindow console;
    QVERIFY(console.initEngine());
    QVERIFY(console.joinRoom(QString(), true));
    const QString self = console.selfUser();
    QListWidget *cameras = console.list("lst_video_localCameras");
    QCOMPARE(ConsoleWindow::deviceId(cameras->item(0)), self + "#dev:e2e-cam");
    QVERIFY2(cameras->item(0)->text().contains("E2E camera"), qPrintable(cameras->item(0)->text()));
    QCOMPARE(ConsoleWindow::deviceId(cameras->item(1)), self + "#cam1");
    QListWidget *mics = console.list("lst_audio_localMicrophones");
    QCOMPARE(ConsoleWindow::deviceId(mics->item(0)), self + "#dev:e2e-mic");
    QCOMPARE(ConsoleWindow::deviceId(mics->item(1)), self + "#mic-tone");
    // The camera is previewed from the machine's device, in the size chosen
    // from what it offers.
    QVERIFY(console.chooseCamera(self + "#dev:e2e-cam", "320x240 15"));
    QVERIFY(console.previewCamera());
    QCOMPARE(console.room().previewCamera, (self + "#dev:e2e-cam").toStdString());
}

void TestE2EDevices::closingWhileAPipelineErrs_data()
{
    QTest::addColumn<bool>("camera");
    QTest::addColumn<bool>("unplug");
    QTest::newRow("previewed camera fails") << true << false;
    QTest::newRow("previewed camera unplugged") << true << true;
    QTest::newRow("open microphone fails") << false << false;
    QTest::newRow("open microphone unplugged") << false << true;
}

void TestE2EDevices::closingWhileAPipelineErrs()
{
    QFETCH(bool, camera);
    QFETCH(bool, unplug);
    auto console = std::make_unique<ConsoleWindow>();
    QVERIFY(console->initEngine());
    QVERIFY(console->joinRoom(QString(), true));
    const QString self = console->selfUser();
    const std::string room = console->roomId().toStdString();
    if (camera) {
        QVERIFY(console->chooseCamera(self + "#dev:e2e-cam", "640x480 30"));
        QVERIFY(console->previewCamera());
    } else {
        console->showTab("tab_audio");
        QVERIFY(console->select("lst_audio_localMicrophones", self + "#dev:e2e-mic"));
        QVERIFY(console->openMicrophone());
        QCOMPARE(control::roomState(room).recordingMicrophone,
                 (self + "#dev:e2e-mic").toStdString());
    }
    const char *key = camera ? "e2e-cam" : "e2e-mic";
    // Its source runs by the time it is told to fail.
    QTRY_VERIFY(devices::fail(key) == 1);
    if (unplug)
        devices::unplug(key);
    // Closed while the pipeline is in error, before the engine has acted on it.
    console->destroy();
    QVERIFY(!orvo::lyn::ILYNEngine::Instance()->isWorking());
    QCOMPARE(control::roomsOpen(), 0);
    QVERIFY(engineLines("uninit done") >= 1);
    // The failure, told after the room is gone, changes nothing: the engine
    // starts again, with the device listed unless it was unplugged.
    ConsoleWindow again;
    QVERIFY(again.initEngine());
    QVERIFY(again.joinRoom(QString(), true));
    const QString first = ConsoleWindow::deviceId(
        again.list(camera ? "lst_video_localCameras" : "lst_audio_localMicrophones")->item(0));
    const QString device = again.selfUser() + (camera ? "#dev:e2e-cam" : "#dev:e2e-mic");
    const QString synthetic = again.selfUser() + (camera ? "#cam1" : "#mic-tone");
    QCOMPARE(first, unplug ? synthetic : device);
}

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    Use_Engine::enableLog();
    // The test devices exist before the engine's device monitor starts.
    if (!gst_init_check(nullptr, nullptr, nullptr))
        return 1;
    devices::install();
    TestE2EDevices test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_e2e_devices.moc"
