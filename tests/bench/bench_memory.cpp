// Resident memory of the console: after start-up (main window shown), with
// every stream flowing in a joined room, and after the equivalent of a long
// session. Run under an X display:
//   xvfb-run -a -s "-screen 0 1280x1024x24" build/tests/bench_memory [real s] [simulated min]
// Real streams (microphone, camera and screen published and subscribed,
// level reports, statistics, bitrate graph) run for [real s] seconds (60).
// Then the console's periodic work of [simulated min] minutes (30) is driven
// at once through the same slots its timers and the engine call: level
// reports 4 per second (each with one line per active member), a graph sample
// every 5 s and a statistics read every 3 s; their lines fill the log pane as
// in a real session. The real streams keep flowing meanwhile.
// Over the real streams, resident memory and heap in use are sampled every
// 5 s and their slopes (MiB per minute, robust to the heap's dips) printed beside the
// goal, flat, with the log pane's growth over the same time, which is the
// part of the heap's slope the pane explains.
#include <QApplication>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QTextDocument>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "resident_memory.h"

#include "consolewindow.h"
#include "dlg_videobitrates.h"
#include "log2ui.h"
#include "lyn_howtodo.h"
#include "use_audio.h"
#include "use_engine.h"
#include "use_room.h"

namespace {

double heapMiB()
{
    return mallinfo2().uordblks / 1048576.0;
}

void report(const char *stage, lyn_howtodo &window)
{
    QCoreApplication::processEvents();
    const QTextDocument *pane = window.findChild<QPlainTextEdit *>("txt_operateLog")->document();
    std::printf("%-44s resident %7.1f MiB   heap in use %6.1f MiB   pane %6d lines %8d chars\n",
                stage, residentMiB(), heapMiB(), pane->blockCount(), pane->characterCount());
    std::fflush(stdout);
}

struct Sample {
    double minutes, resident, heap, paneChars, paneLines;
};

// Slope of y over minutes, the median of the slopes between samples at
// least a minute apart: the heap dips for a moment whenever the media give
// back buffers, and a least-squares line would follow the dips.
template <typename Y> double slope(const std::vector<Sample> &samples, Y y)
{
    std::vector<double> slopes;
    for (size_t i = 0; i < samples.size(); ++i)
        for (size_t j = i + 1; j < samples.size(); ++j) {
            const double dt = samples[j].minutes - samples[i].minutes;
            if (dt >= 1.0)
                slopes.push_back((y(samples[j]) - y(samples[i])) / dt);
        }
    if (slopes.empty())
        return 0;
    std::nth_element(slopes.begin(), slopes.begin() + long(slopes.size() / 2), slopes.end());
    return slopes[slopes.size() / 2];
}

// Flat: what a session of hours may add without the machine noticing.
constexpr double kGoalSlopeMiBPerMin = 0.05;

int fail(const char *what)
{
    std::fprintf(stderr, "bench_memory: %s\n", what);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    // As main() does.
    initMainSettings();
    QApplication app(argc, argv);
    const int realSeconds = argc > 1 ? std::atoi(argv[1]) : 60;
    const int simulatedMinutes = argc > 2 ? std::atoi(argv[2]) : 30;
    Use_Engine::enableLog();

    std::string error;
    if (!standin::control::loadScenario(R"({"join_delay_ms": 60, "members": [
            {"id": "member-01", "join_ms": 0, "mic_ms": 0,
             "camera": {"at_ms": 0}}]})",
                                        &error))
        return fail(error.c_str());

    lyn_howtodo window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window))
        return fail("the window was not shown");
    QTest::qWait(500);
    report("start-up (window shown)", window);

    e2e::ConsoleWindow session(&window);
    if (!session.initEngine() || !session.joinRoom(QStringLiteral("memory-bench"), true))
        return fail("init / join failed");
    window.findChild<Use_Audio *>("audio")->on_monitorAudioLevel(true);
    session.find<QCheckBox>("ckb_room_stats")->setChecked(true);
    if (!session.openMicrophone())
        return fail("the microphone did not open");
    if (!session.publishCamera())
        return fail("the camera was not published");
    if (!session.subscribeCamera([](const QString &id) { return id == "member-01#cam1"; }))
        return fail("the member's camera was not subscribed");
    if (!session.publishScreen())
        return fail("the screen was not published");
    // The screen panel learns of remote screens only as they are published.
    if (standin::control::memberPublishScreen("memory-bench", "member-01") != "member-01#screen1")
        return fail("the member did not publish its screen");
    if (!session.subscribeScreen([](const QString &id) { return id == "member-01#screen1"; }))
        return fail("the member's screen was not subscribed");
    session.button("btn_video_showBitrates")->click();
    report("joined, every stream flowing", window);

    const QTextDocument *pane = window.findChild<QPlainTextEdit *>("txt_operateLog")->document();
    std::vector<Sample> samples;
    struct {
        double heap = 0, lines = 0; // per minute
    } paneSlope;
    QElapsedTimer clock;
    clock.start();
    for (int s = 1; s <= realSeconds; ++s) {
        QTest::qWait(int(qint64(s) * 1000 - clock.elapsed()));
        if (s % 5 == 0)
            samples.push_back({clock.elapsed() / 60000.0, residentMiB(), heapMiB(),
                               double(pane->characterCount()), double(pane->blockCount())});
        if (s % 15 == 0 || s == realSeconds) {
            char stage[64];
            std::snprintf(stage, sizeof stage, "after %d s of real streams", s);
            report(stage, window);
        }
    }
    if (samples.size() >= 3) {
        const double resident = slope(samples, [](const Sample &x) { return x.resident; });
        const double heap = slope(samples, [](const Sample &x) { return x.heap; });
        const double chars = slope(samples, [](const Sample &x) { return x.paneChars; });
        const double lines = slope(samples, [](const Sample &x) { return x.paneLines; });
        paneSlope.heap = heap;
        paneSlope.lines = lines;
        std::printf("over %d s of real streams: resident %+.3f MiB/min, heap in use %+.3f MiB/min "
                    "(goal: flat, at most %+.2f: %s); the log pane grew %.0f lines, %.0f "
                    "chars/min meanwhile\n",
                    realSeconds, resident, heap, kGoalSlopeMiBPerMin,
                    resident <= kGoalSlopeMiBPerMin ? "met" : "MISSED", lines, chars);
        std::fflush(stdout);
    }

    auto *audio = window.findChild<Use_Audio *>("audio");
    auto *room = window.findChild<Use_Room *>("room");
    auto *graph = window.findChild<Dlg_VideoBitrates *>();
    if (!graph)
        return fail("no bitrate graph");
    orvo::lyn::RemoteUser2LevelType active;
    active.emplace_back("member-01", 1200);
    const int seconds = simulatedMinutes * 60;
    for (int t = 1; t <= seconds; ++t) {
        for (int i = 0; i < 4; ++i)
            audio->onAudioLevelMonitorNotify(orvo::lyn::AudioInfo(900 + i, 1500, active));
        if (t % 3 == 0)
            room->on_timerOut();
        if (t % 5 == 0)
            QMetaObject::invokeMethod(graph, "onTimerOut");
        if (t % 60 == 0) {
            QCoreApplication::processEvents();
            if (t % 600 == 0) {
                char stage[64];
                std::snprintf(stage, sizeof stage, "after %d simulated min", t / 60);
                report(stage, window);
            }
        }
    }
    report("end of the session", window);

    session.leaveRoom();
    report("left the room", window);
    session.releaseEngine();
    // What the pane's lines hold: the heap it gives back when emptied, per line.
    auto *paneEdit = window.findChild<QPlainTextEdit *>("txt_operateLog");
    const double lines = paneEdit->document()->blockCount(), heapWithPane = heapMiB();
    paneEdit->clear();
    QCoreApplication::processEvents();
    report("the pane emptied", window);
    if (lines > 1 && paneSlope.lines > 0) {
        const double perLine = (heapWithPane - heapMiB()) / (lines - 1);
        const double explained = perLine * paneSlope.lines;
        std::printf("the pane holds %.0f bytes a line: %+.3f MiB/min of the heap's %+.3f over the "
                    "real streams; %+.3f MiB/min is not the pane's (goal: flat, at most %+.2f: "
                    "%s)\n",
                    perLine * 1048576.0, explained, paneSlope.heap, paneSlope.heap - explained,
                    kGoalSlopeMiBPerMin,
                    paneSlope.heap - explained <= kGoalSlopeMiBPerMin ? "met" : "MISSED");
    }
    return 0;
}
