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
#include <string>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "consolewindow.h"
#include "control/standin_control.h"
#include "instruments.h"
#include "instruments_window.h"
#include "launch_cpu.h"
#include "lyn_render.h"
#include "lyn_room.h"
#include "lyn_video.h"
#include "use_engine.h"

// After Qt's headers, whose names Xlib's macros clash with.
#include <X11/Xlib.h>

namespace {

// The worst and total gaps between ticks of a 5 ms timer over `seconds`.
double worstGapMs(double seconds)
{
    // Shows how long the calling thread was kept from its events: each tick measures the time
    // since the one before, and the largest distance is returned. Ticks at 5, 10 and 42 ms give
    // gaps of 5, 5 and 32, so the result is 32. An idle thread stays near the interval of 5 ms,
    // which is the floor of this figure.
    QElapsedTimer clock;
    clock.start();
    qint64 last = clock.nsecsElapsed(), worst = 0;
    QTimer timer;
    timer.setInterval(5);
    // The lambda refers to clock, last and worst on this stack frame. The timer is declared after
    // them and so destroyed before them, which means no tick can reach a variable that is gone.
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

// Feeds the history second by second, with the streams interleaved as live sampling would deliver
// them, then sets its own count of bytes against a flat array of the same records. Stream 0 plays
// the sender and the other 15 are received.
void historyMemory()
{
    constexpr int kStreams = 16, kSeconds = 86400;
    StatsHistory h;
    // A fixed seed, so that each run draws the same random numbers and the sizes of two runs can
    // be compared.
    std::mt19937 rnd(7);
    std::normal_distribution<double> jitter(0, 0.05);
    // One record per stream, carried from second to second, because the byte and packet fields are
    // running totals that are added to, while the time, rate and picture fields are replaced.
    std::vector<StatsHistory::Sample> last(kStreams);
    const qint64 start = QDateTime::currentMSecsSinceEpoch();
    for (int t = 0; t < kSeconds; ++t) {
        for (int s = 0; s < kStreams; ++s) {
            StatsHistory::Sample &v = last[size_t(s)];
            const bool sent = s == 0;
            // About 600 kbit/s with a standard deviation of 5 %: a draw of 0.05 gives 630000 bits,
            // and so roughly 78750 bytes for that second.
            const qint64 bps = qint64(600000 * (1 + jitter(rnd)));
            // Up to 2 ms late, so neighbouring samples lie 998 to 1002 ms apart and the history
            // does not get perfectly even times to store.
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
    // 16 * 86400 = 1382400 records. Stream names and codec names are left out of the anchor.
    const double plain = double(kStreams) * kSeconds * sizeof(StatsHistory::Sample);
    const double used = double(h.bytesUsed());
    std::printf("1 s history, %d streams over a simulated day (%d samples each, bit rates "
                "jittering 5 %%):\n  %.2f MiB kept, against %.1f MiB as plain records "
                "(anchor), ratio %.3f (goal: a few MiB)\n",
                kStreams, kSeconds, used / 1048576.0, plain / 1048576.0, used / plain);
}

// Finds the X server through the socket of the connection: the kernel names the process at the
// other end, and its CPU time is read from /proc. This needs a local socket, since a TCP peer has
// no process id to report; the result is then -1. Callers subtract two readings, so when both are
// -1 the server's share comes out as 0.
double serverCpuMs(Display *display)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(ConnectionNumber(display), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        peer.pid <= 0)
        return -1;
    return bench::statCpuMs("/proc/" + std::to_string(peer.pid) + "/stat");
}

// 16 views of 320x240, each an X window holding the engine's window as the
// console's views do, all drawing one member's stamped 640x480 camera at
// 30 frames/s: what watching them costs, the X server's share included,
// against the same drawing unwatched (the anchor).
void sixteenViews(const QString &roomId, double seconds)
{
    using namespace orvo::lyn;
    constexpr int kViews = 16;
    Display *dpy = XOpenDisplay(nullptr);
    const std::string rid = roomId.toStdString();
    standin::control::memberJoin(rid, "bench-m", "bench member");
    const std::string device = standin::control::memberPublishCamera(rid, "bench-m", 640, 480, 30);
    IRoom *room = IRoom::obtain(rid);
    IMVideo *video = room ? IMVideo::getVideo(room) : nullptr;
    if (!dpy || device.empty() || !video) {
        std::fprintf(stderr, "no member camera to draw\n");
        return;
    }
    std::vector<Window> parents;
    std::vector<IVideoRenderView *> views;
    std::vector<IVideoRender *> renders;
    for (int i = 0; i < kViews; ++i) {
        // Four to a row, so view 5 sits at (320, 240). The grid covers 1280x960 and fits the
        // screen of the suggested command without overlap, so no view hides another.
        Window parent = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), (i % 4) * 320,
                                            (i / 4) * 240, 320, 240, 0, 0, 0);
        // The engine is given this inner window, while the watch is later given only the parent.
        Window child = XCreateSimpleWindow(dpy, parent, 0, 0, 320, 240, 0, 0, 0);
        XStoreName(dpy, child, "VE MM Local Window");
        XMapWindow(dpy, child);
        XMapWindow(dpy, parent);
        parents.push_back(parent);
        // The view receives a window id and not this connection, so the buffered requests must
        // have reached the server before anything else uses the id.
        XSync(dpy, False);
        IVideoRenderView *v = IVideoRenderView::CreateVideoRenderView(
            100 + i, reinterpret_cast<void *>(uintptr_t(child)), false, false);
        IVideoRender *r =
            v->CreateVideoRender(0, 0, IVideoRenderView::Scale_Aspect_Fit, 0, 0, 1, 1);
        v->StartRender(0);
        views.push_back(v);
        renders.push_back(r);
    }
    QElapsedTimer wait;
    wait.start();
    // Subscribing is tried again until it returns 0 or 10 s have passed, with events handled in
    // between.
    while (video->subscribe(device) != 0 && wait.elapsed() < 10000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    int attached = 0;
    // Uses the same clock, so attaching has until 20 s after the start of the subscribing. The
    // count moves on only after a success, so the same render is tried again until it attaches.
    while (attached < kViews && wait.elapsed() < 20000) {
        if (video->attachRender(device, renders[size_t(attached)]) == 0)
            ++attached;
        else
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    auto pause = [](double s) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < qint64(s * 1000))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    };
    pause(2);
    QStringList names;
    for (int i = 0; i < kViews; ++i)
        names << QStringLiteral("view %1").arg(i + 1);
    double watchedServer = 0, unwatchedServer = 0, watchMs = 0;
    quint64 pictures = 0, stamped = 0;
    double p50 = 0;
    // Each round measures watched, then unwatched, with the same views still drawing, so the
    // difference between the two is the cost of the watching.
    for (int round = 0; round < 2; ++round) {
        {
            // Lives only in this block: its destructor has to run before the unwatched half is
            // measured.
            ViewWatch watch(names);
            for (int i = 0; i < kViews; ++i)
                watch.setParentWindow(i, parents[size_t(i)]);
            // Lets the watch get going before the base readings, so its start is not charged to
            // the measured time.
            pause(1);
            // The watch counts from its own beginning. What it has seen by now is remembered and
            // taken off after the measured stretch.
            quint64 seen0 = 0, stamped0 = 0;
            for (int i = 0; i < kViews; ++i) {
                seen0 += watch.seen(i).pictures;
                stamped0 += watch.seen(i).stamped;
            }
            const uint64_t cpu0 = watch.cpuUs();
            const double x0 = serverCpuMs(dpy);
            pause(seconds);
            watchedServer += serverCpuMs(dpy) - x0;
            watchMs += double(watch.cpuUs() - cpu0) / 1000.0;
            for (int i = 0; i < kViews; ++i) {
                pictures += watch.seen(i).pictures;
                stamped += watch.seen(i).stamped;
            }
            pictures -= seen0;
            stamped -= stamped0;
            // Overwritten in each round, so the printed latency is that of the second one, for the
            // first view only.
            p50 = double(watch.seen(0).p50Us) / 1000.0;
        }
        const double x0 = serverCpuMs(dpy);
        pause(seconds);
        unwatchedServer += serverCpuMs(dpy) - x0;
    }
    // Each side was measured for two stretches: with 10 s a stretch, 20000 ms watched and 20000 ms
    // unwatched, so one divisor serves both.
    const double wall = 2 * seconds * 1000;
    // The watching thread's CPU plus what the server used beyond the anchor. With 100 ms of
    // watching, 900 ms against 800 ms in the server and 9600 pictures, that is 200 / 9600, or
    // about 0.021 ms each, and 1 % of a core.
    const double perPicture = pictures ? (watchMs + watchedServer - unwatchedServer) / pictures : 0;
    std::printf("%d views of 320x240 drawing a stamped 640x480 camera at 30 frames/s, 2 rounds "
                "of %.0f s each way:\n",
                kViews, seconds);
    std::printf("  pictures seen a second: %.0f (%.1f %% with their stamp read), latency p50 of "
                "the first %.1f ms\n",
                pictures / (wall / 1000), pictures ? 100.0 * stamped / pictures : 0.0, p50);
    std::printf("  watching thread: %.2f %% of a core; X server: %.2f %% watched, %.2f %% "
                "unwatched (anchor)\n",
                100 * watchMs / wall, 100 * watchedServer / wall, 100 * unwatchedServer / wall);
    std::printf("  added in all: %.2f %% of a core (goal: at most 2 %%), %.4f ms per picture "
                "(goal: at most 0.1 ms)\n",
                100 * (watchMs + watchedServer - unwatchedServer) / wall, perPicture);
    // Taken down from the inside out: renders leave the stream before their views are destroyed,
    // and the windows go after the views that draw into them.
    for (IVideoRender *r : renders)
        video->detachRender(r);
    for (IVideoRenderView *v : views) {
        v->StopRender(0);
        v->DeleteVideoRender(0);
        IVideoRenderView::DestroyVideoRenderView(v);
    }
    video->unsubscribe(device);
    room->release();
    // Destroying a parent destroys its child window too, so the children need no list.
    for (Window w : parents)
        XDestroyWindow(dpy, w);
    XCloseDisplay(dpy);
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
    // The chain stops at the first step that fails, and the order matters: the camera is chosen
    // before it is previewed and published, and its loopback copy can be subscribed to only once
    // it is published.
    if (!console.chooseCamera(cam, QStringLiteral("640x480 30")) || !console.previewCamera() ||
        !console.publishCamera(0) || !console.subscribeCamera(&e2e::ConsoleWindow::isLoopback)) {
        std::fprintf(stderr, "the camera did not flow\n");
        return 1;
    }
    Instruments *in = console.window()->instruments();
    worstGapMs(2); // settle
    // Taken before openWindow() is first called, so nothing the window creates can weigh on the
    // anchor.
    const double closed = worstGapMs(seconds);
    InstrumentsWindow *w = in->openWindow();
    // The result is dropped: this second absorbs the building and first painting of the window.
    worstGapMs(1);
    // Base readings of the CPU and picture counts, so that only the stretch timed below is
    // counted.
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
    // Needs the console still joined, since it works in the console's room; the engine is released
    // afterwards.
    sixteenViews(console.roomId(), seconds);
    console.releaseEngine();
    return 0;
}
