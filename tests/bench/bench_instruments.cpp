// What the instruments cost the console: the memory of the 1 s statistics
// history for 16 streams over a simulated day, against the same figures
// kept plainly (the anchor); then the console joined, our camera previewed
// and its loopback copy drawn, the GUI thread's worst gap (a 5 ms timer)
// with the instruments window open against the same with it closed, and the
// CPU the views' watching takes per picture seen.
// Run under a virtual X server:
//   xvfb-run -a -s "-screen 0 1280x1024x24" ./bench_instruments [seconds]

#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdio>
#include <random>

#include "consolewindow.h"
#include "instruments.h"
#include "instruments_window.h"
#include "use_engine.h"

namespace {

// The worst and total gaps between ticks of a 5 ms timer over `seconds`.
double worstGapMs(double seconds)
{
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed(), worst = 0;
    QTimer timer;
    timer.setInterval(5);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        worst = qMax(worst, now - last);
        last = now;
    });
    timer.start();
    while (clock.elapsed() < qint64(seconds * 1000))
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    return double(worst) / 1e6;
}

void historyMemory()
{
    constexpr int kStreams = 16, kSeconds = 86400;
    StatsHistory h;
    std::mt19937 rnd(7);
    std::normal_distribution<double> jitter(0, 0.05);
    std::vector<StatsHistory::Sample> last(kStreams);
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    for (int t = 0; t < kSeconds; ++t) {
        for (int s = 0; s < kStreams; ++s) {
            StatsHistory::Sample &v = last[size_t(s)];
            const bool sent = s == 0;
            const qint64 bps = qint64(600000 * (1 + jitter(rnd)));
            v[StatsHistory::TimeMs] = start + qint64(t) * 1000 + qint64(rnd() % 3);
            v[sent ? StatsHistory::BpsSent : StatsHistory::BpsReceived] = bps;
            // Counted over a window of its own: not exactly the rate's eighth.
            v[sent ? StatsHistory::BytesSent : StatsHistory::BytesReceived] +=
                qint64(double(bps) / 8 * (1 + jitter(rnd) / 5));
            v[sent ? StatsHistory::PacketsSent : StatsHistory::PacketsReceived] +=
                55 + qint64(rnd() % 10);
            v[StatsHistory::FrameRate] = 30 - qint64(rnd() % 2);
            v[StatsHistory::FrameWidth] = 640;
            v[StatsHistory::FrameHeight] = 480;
            h.add(QStringLiteral("member-%1#cam1").arg(s), v, QStringLiteral("VP8"));
        }
    }
    const double plain = double(kStreams) * kSeconds * sizeof(StatsHistory::Sample);
    const double used = double(h.bytesUsed());
    std::printf("1 s history, %d streams over a simulated day (%d samples each, bit rates "
                "jittering 5 %%):\n  %.2f MiB kept, against %.1f MiB as plain records "
                "(anchor), ratio %.3f (goal: a few MiB)\n",
                kStreams, kSeconds, used / 1048576.0, plain / 1048576.0, used / plain);
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    initMainSettings();
    QApplication app(argc, argv);
    Use_Engine::enableLog();
    historyMemory();

    e2e::ConsoleWindow console;
    if (!console.initEngine() || !console.joinRoom(QStringLiteral("bench-instruments"), true)) {
        std::fprintf(stderr, "the console did not join\n");
        return 1;
    }
    const QString cam = console.selfUser() + QStringLiteral("#cam1");
    if (!console.chooseCamera(cam, QStringLiteral("640x480 30")) || !console.previewCamera() ||
        !console.publishCamera(0) || !console.subscribeCamera(&e2e::ConsoleWindow::isLoopback)) {
        std::fprintf(stderr, "the camera did not flow\n");
        return 1;
    }
    Instruments *in = console.window()->instruments();
    worstGapMs(2); // settle
    const double closed = worstGapMs(seconds);
    InstrumentsWindow *w = in->openWindow();
    worstGapMs(1);
    const uint64_t cpu0 = in->views().cpuUs();
    quint64 pictures0 = 0;
    for (int i = 0; i < in->views().count(); ++i)
        pictures0 += in->views().seen(i).pictures;
    const double open = worstGapMs(seconds);
    quint64 pictures = 0;
    for (int i = 0; i < in->views().count(); ++i)
        pictures += in->views().seen(i).pictures;
    pictures -= pictures0;
    const double watchMs = double(in->views().cpuUs() - cpu0) / 1000.0;
    w->close();
    std::printf("console joined, camera previewed and its loopback copy drawn, %.0f s each:\n",
                seconds);
    std::printf("  GUI thread's worst gap: %.1f ms with the instruments window open, %.1f ms "
                "with it closed (anchor), ratio %.2f (goal: under 50 ms)\n",
                open, closed, closed > 0 ? open / closed : 0.0);
    std::printf("  watching the views: %.4f ms of CPU per picture seen (%llu pictures, %.2f %% "
                "of a core)\n",
                pictures ? watchMs / double(pictures) : 0.0,
                static_cast<unsigned long long>(pictures), 100.0 * watchMs / (seconds * 1000.0));
    console.releaseEngine();
    return 0;
}
