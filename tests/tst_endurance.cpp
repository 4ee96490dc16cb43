#include <QtTest>

#include <unistd.h>

#include <cstdio>

#include "consolewindow.h"
#include "use_engine.h"

namespace control = standin::control;

namespace {

// Resident set size in bytes, from the kernel's own accounting.
qint64 residentBytes()
{
    FILE *f = std::fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    long size = 0, resident = 0;
    const int read = std::fscanf(f, "%ld %ld", &size, &resident);
    std::fclose(f);
    return read == 2 ? qint64(resident) * sysconf(_SC_PAGESIZE) : -1;
}

// LYN_ENDURANCE_CYCLES lowers (or raises) the count, e.g. for slow
// sanitizer builds; 200 otherwise.
int cycleCount()
{
    bool ok = false;
    const int n = qEnvironmentVariableIntValue("LYN_ENDURANCE_CYCLES", &ok);
    return ok && n > 0 ? n : 200;
}

#if defined(__SANITIZE_ADDRESS__)
const bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kSanitized = true;
#else
const bool kSanitized = false;
#endif
#else
const bool kSanitized = false;
#endif

} // namespace

class TestEndurance : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void joinLeaveCycles();
};

void TestEndurance::initTestCase()
{
    removeSettingIni();
    writeCredentialsIni(
        QStringLiteral("[fallback]\naccessKey=endurance-ak\nsecretKey=endurance-sk\n"));
    Use_Engine::enableLog();
    control::reset();
    // Everything happens at once after the join, so a cycle costs little
    // more than the console's own work.
    QVERIFY(control::loadScenario(R"({"join_delay_ms": 0, "members": [
        {"id": "m1", "name": "endurance member", "join_ms": 0, "mic_ms": 0,
         "camera": {"at_ms": 0, "width": 320, "height": 240, "fps": 15}}]})"));
}

void TestEndurance::cleanupTestCase()
{
    removeCredentialsIni();
}

// Each cycle: join, open the microphone, publish a camera, subscribe to the
// member's camera (drawn into the remote view), leave. Memory after the last
// cycle stays near what it was after the tenth: nothing a cycle makes is
// kept, apart from the log pane's lines.
void TestEndurance::joinLeaveCycles()
{
    const int cycles = cycleCount();
    auto *window = new lyn_howtodo;
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window));
    e2e::ConsoleWindow session(window);
    QVERIFY(session.initEngine());

    qint64 afterTenth = -1;
    qint64 tenthAtMs = 0;
    QElapsedTimer clock;
    clock.start();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
        const QByteArray at = "cycle " + QByteArray::number(cycle);
        QVERIFY2(session.joinRoom(QStringLiteral("endurance"), true), at);
        QVERIFY2(session.openMicrophone(), at);
        QVERIFY2(session.publishCamera(), at);
        QVERIFY2(session.subscribeCamera([](const QString &id) { return id == "m1#cam1"; }), at);
        QVERIFY2(session.leaveRoom(), at);
        QCOMPARE(control::roomsOpen(), 0);
        if (cycle == qMin(10, cycles)) {
            afterTenth = residentBytes();
            tenthAtMs = clock.elapsed();
        }
    }
    QVERIFY(control::drain());
    QCoreApplication::processEvents();
    const qint64 afterLast = residentBytes();
    const double minutes = (clock.elapsed() - tenthAtMs) / 60000.0;
    // A figure, not a check: how fast memory grows depends on how fast the
    // machine runs the cycles.
    std::printf("endurance: %d cycles in %.1f s; resident after cycle 10: %.1f MiB, after the "
                "last: %.1f MiB (%+.1f %%, %+.3f MiB/min; goal: flat)\n",
                cycles, clock.elapsed() / 1000.0, afterTenth / 1048576.0, afterLast / 1048576.0,
                100.0 * (afterLast - afterTenth) / afterTenth,
                minutes > 0 ? (afterLast - afterTenth) / 1048576.0 / minutes : 0.0);
    std::fflush(stdout);
    QVERIFY(afterTenth > 0 && afterLast > 0);
    // The address sanitizer keeps freed memory in quarantine (hundreds of
    // MiB), so resident size says nothing there; its leak report does.
    if (!kSanitized && cycles > 10)
        QVERIFY2(afterLast <= afterTenth + afterTenth / 10,
                 qPrintable(QStringLiteral("%1 -> %2 bytes").arg(afterTenth).arg(afterLast)));

    QVERIFY(session.releaseEngine());
    delete window;
    QCOMPARE(control::roomsOpen(), 0);
    QCOMPARE(control::callbacksInFlight(), 0);
}

QTEST_MAIN(TestEndurance)
#include "tst_endurance.moc"
