// What the views' figures cost the engine: 16 stamped test pictures
// (640x480, 30 frames/s) drawn into 16 windows of 320x240, the drawing
// thread's CPU with the stamps read and the figures kept, against the same
// run without them (the anchor), alternating; and the cost of one picture's
// stamp and figures timed alone.
// Run under a virtual X server:
//   xvfb-run -a -s "-screen 0 1280x1024x24" ./bench_instruments_engine [seconds per round]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <thread>
#include <vector>

#include "launch_cpu.h"
#include "media/frame.h"
#include "media/media.h"
#include "media/render_figures.h"
#include "media/stamp.h"

#include <X11/Xlib.h>

using namespace standin;
using orvo::lyn::IVideoRender;
using orvo::lyn::IVideoRenderView;

namespace {

// Also sets the window grid: four rows of four.
constexpr int kStreams = 16;

// CPU so far of our thread named `name`, in ms.
double namedThreadCpuMs(const std::string &wanted)
{
    // Each directory under /proc/self/task is one thread of this process. Threads sharing the name
    // are added up, and one that gives a negative reading is passed over. The result is -1 if the
    // list cannot be opened, and 0 if no thread has the name.
    double ms = 0;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return -1;
    while (dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        std::string name;
        const double t =
            bench::statCpuMs(std::string("/proc/self/task/") + entry->d_name + "/stat", &name);
        if (t >= 0 && name == wanted)
            ms += t;
    }
    closedir(dir);
    return ms;
}

struct Round {
    double drawMs = 0; // the drawing thread's CPU
    double wallMs = 0;
    uint64_t frames = 0;
};

// Times one stretch of drawing with the figures on or off. The frame and CPU counts run on from
// stretch to stretch, so both are read before and after and the difference is returned.
Round run(const std::vector<IVideoRender *> &renders, double seconds, bool figures)
{
    // Switched before the first readings, so that the stretch runs in one mode from its start. The
    // setting stays as it is when the function returns.
    setRenderFiguresKept(figures);
    auto drawn = [&renders] {
        uint64_t n = 0;
        for (IVideoRender *r : renders)
            n += framesDrawn(r);
        return n;
    };
    const uint64_t f0 = drawn();
    const double c0 = namedThreadCpuMs("media draw");
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::milliseconds(int(seconds * 1000));
    // Sleeping keeps this thread from competing with the drawing thread for a core. The loop may
    // overrun by up to a sleep or so, which is why the wall time is measured below and not taken
    // from the argument.
    while (std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Round r;
    r.drawMs = namedThreadCpuMs("media draw") - c0;
    r.wallMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.frames = drawn() - f0;
    return r;
}

} // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    Display *dpy = XOpenDisplay(nullptr);
    if (!dpy) {
        std::fprintf(stderr, "no X display: run under xvfb-run\n");
        return 77;
    }
    std::vector<Window> windows;
    std::vector<IVideoRenderView *> views;
    std::vector<IVideoRender *> renders;
    std::vector<std::shared_ptr<VideoSource>> sources;
    for (int i = 0; i < kStreams; ++i) {
        Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), (i % 4) * 320, (i / 4) * 240,
                                       320, 240, 0, 0, 0);
        XMapWindow(dpy, w);
        windows.push_back(w);
    }
    // The views get bare window ids, so the server must know the windows before the first view is
    // made.
    XSync(dpy, False);
    for (int i = 0; i < kStreams; ++i) {
        IVideoRenderView *v = IVideoRenderView::CreateVideoRenderView(
            i + 1, reinterpret_cast<void *>(uintptr_t(windows[size_t(i)])), false, false);
        IVideoRender *r =
            v->CreateVideoRender(0, 0, IVideoRenderView::Scale_Aspect_Fit, 0, 0, 1, 1);
        v->StartRender(0);
        // Each render has a source of its own, and the vector keeps a reference to it until the
        // end of the run.
        auto source = makeTestPattern("Camera " + std::to_string(i + 1), 640, 480, 30);
        attachSource(r, source);
        views.push_back(v);
        renders.push_back(r);
        sources.push_back(source);
    }
    // The result is dropped, so first-time costs do not fall on the first measured stretch.
    run(renders, 2, true); // warm up

    Round with, without;
    for (int round = 0; round < 3; ++round) {
        // The order flips each round: with then without, without then with, with then without. A
        // slow drift of the machine is thus not charged to one side only.
        for (bool figures : {round % 2 == 0, round % 2 != 0}) {
            const Round r = run(renders, seconds, figures);
            // Sums, not averages: the figures below divide total CPU by total frames and total
            // time, so a stretch that drew more counts for more.
            Round &sum = figures ? with : without;
            sum.drawMs += r.drawMs;
            sum.wallMs += r.wallMs;
            sum.frames += r.frames;
        }
    }
    RenderFiguresSnapshot snap;
    renderFigures(renders[0], &snap);

    // One picture's stamp read and figures kept, alone.
    Frame frame;
    frame.width = 640;
    frame.height = 480;
    frame.pixels.assign(size_t(640) * 480, 0x406080u);
    RenderFigures figures;
    // Starts on the same clock that stamps the pictures below, so the times passed to drawn() are
    // comparable.
    figures.restart(true, media::stampClockUs());
    constexpr int kLoops = 20000;
    const double c0 = bench::selfCpuMs();
    uint64_t read = 0;
    for (int i = 0; i < kLoops; ++i) {
        // Numbers rise by one per pass, as for a stream that loses no picture, and the capture
        // time is the present moment.
        media::Stamp s{uint32_t(i + 1), media::stampClockUs()};
        media::drawStamp(frame.pixels.data(), 640, 480, 640, s);
        media::Stamp back;
        const bool ok = media::readStamp(frame.pixels.data(), 640, 480, 640, &back);
        // Adds 1 for a stamp that was read and 0 otherwise, so the printout shows whether the
        // timed loop really did the reading.
        read += ok;
        figures.drawn(media::stampClockUs(), true, ok, back.frame, back.captureUs, 30);
    }
    const double loopMs = bench::selfCpuMs() - c0;
    // The same loop drawing only: what the stamp's own drawing costs, taken off.
    const double d0 = bench::selfCpuMs();
    for (int i = 0; i < kLoops; ++i) {
        media::Stamp s{uint32_t(i + 1), media::stampClockUs()};
        media::drawStamp(frame.pixels.data(), 640, 480, 640, s);
    }
    const double drawOnlyMs = bench::selfCpuMs() - d0;
    // Making and drawing the stamp is in both loops and cancels out. With 1200 ms against 400 ms,
    // 800 / 20000 leaves 0.04 ms a picture; at 480 pictures a second that is 1.92 % of a core.
    const double perPictureMs = (loopMs - drawOnlyMs) / kLoops;

    const double fps = double(with.frames) / (with.wallMs / 1000.0);
    // Divided by the pictures really drawn, so the two modes stay comparable even if one of them
    // drew fewer.
    const double withPerFrame = with.drawMs / double(with.frames);
    const double withoutPerFrame = without.drawMs / double(without.frames);
    // CPU time over wall time: 600 ms in 30000 ms is 2 % of one core.
    const double withCore = 100.0 * with.drawMs / with.wallMs;
    const double withoutCore = 100.0 * without.drawMs / without.wallMs;
    std::printf("%d stamped 640x480 streams at 30 frames/s into 320x240 windows, 3 rounds of "
                "%.0f s each way\n",
                kStreams, seconds);
    std::printf("  pictures drawn a second: %.0f with the figures, %.0f without\n", fps,
                double(without.frames) / (without.wallMs / 1000.0));
    std::printf("  drawing thread: %.2f %% of a core with the figures, %.2f %% without (anchor); "
                "added %.2f %% (goal: at most 2 %%)\n",
                withCore, withoutCore, withCore - withoutCore);
    std::printf("  per picture drawn: %.4f ms with, %.4f ms without (anchor), ratio %.3f; added "
                "%.4f ms (goal: at most 0.1 ms)\n",
                withPerFrame, withoutPerFrame, withPerFrame / withoutPerFrame,
                withPerFrame - withoutPerFrame);
    std::printf("  one picture's stamp read and figures kept, alone: %.4f ms (%llu of %d read "
                "back); at %.0f pictures/s that is %.2f %% of a core (goal: at most 2 %%)\n",
                perPictureMs, static_cast<unsigned long long>(read), kLoops, fps,
                100.0 * perPictureMs * fps / 1000.0);
    // The rounds without figures show in them as skipped frames and freezes.
    std::printf("  first view: %llu stamped, latency p50 %.2f ms, p95 %.2f ms, %llu skipped, "
                "%llu freezes (the anchor's rounds among them)\n",
                static_cast<unsigned long long>(snap.stamped), double(snap.latencyP50Us) / 1000.0,
                double(snap.latencyP95Us) / 1000.0, static_cast<unsigned long long>(snap.skipped),
                static_cast<unsigned long long>(snap.freezes));

    // Views are stopped and destroyed before the sources are let go, and the media side is shut
    // down before the display closes. The windows need no call of their own, as closing the
    // connection destroys them.
    for (int i = 0; i < kStreams; ++i) {
        views[size_t(i)]->StopRender(0);
        views[size_t(i)]->DeleteVideoRender(0);
        IVideoRenderView::DestroyVideoRenderView(views[size_t(i)]);
    }
    sources.clear();
    shutdownMedia();
    XCloseDisplay(dpy);
    return 0;
}
