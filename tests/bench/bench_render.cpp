// Drawing cost of three console-sized views at 30 fps, the X server's share
// included. Run under a virtual X server:
//   xvfb-run -a -s "-screen 0 1280x1024x24" ./bench_render [seconds]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media.h"
#include "media_frame.h"

#include <X11/Xlib.h>
#include <unistd.h>

using namespace standin;
using orvo::lyn::IVideoRender;
using orvo::lyn::IVideoRenderView;

namespace {

double processCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The X server's pid from its lock file, /tmp/.X<n>-lock for DISPLAY :<n>.
long serverPid()
{
    const char *display = std::getenv("DISPLAY");
    if (!display || !std::strchr(display, ':'))
        return 0;
    const int number = std::atoi(std::strchr(display, ':') + 1);
    std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
    long pid = 0;
    lock >> pid;
    return pid;
}

// utime + stime of a process, in ms; negative if unreadable.
double processCpuMsOf(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (pid <= 0 || close == std::string::npos)
        return -1;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields after the name start at 3 (state); utime and stime are 14 and 15.
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14)
            utime = std::stoull(field);
        if (i == 15)
            stime = std::stoull(field);
    }
    return double(utime + stime) * 1000.0 / sysconf(_SC_CLK_TCK);
}

template <typename F> double usPerCall(int calls, F f)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < calls; ++i)
        f();
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           calls;
}

void scalingFigures()
{
    struct Case {
        int sw, sh, dw, dh, mode;
    };
    const Case cases[] = {{640, 480, 381, 201, kScaleAspectFit},
                          {1280, 720, 381, 201, kScaleFill},
                          {1920, 1080, 391, 261, kScaleAspectFull}};
    for (const Case &c : cases) {
        std::vector<uint32_t> src(size_t(c.sw) * c.sh), dst(size_t(c.dw) * c.dh);
        for (size_t i = 0; i < src.size(); ++i)
            src[i] = uint32_t(i * 2654435761u);
        ScalePlan plan;
        planScale(plan, c.sw, c.sh, c.dw, c.dh, c.mode);
        const double us =
            usPerCall(500, [&] { scaleInto(plan, src.data(), c.sw, dst.data(), c.dw); });
        std::printf("scale %dx%d -> %dx%d (mode %d): %.1f us per frame\n", c.sw, c.sh, c.dw, c.dh,
                    c.mode, us);
    }
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display: run under xvfb-run\n");
        return 1;
    }
    scalingFigures();

    struct Slot {
        Slot(int w, int h) : w(w), h(h) {}
        int w, h;
        Window window = 0;
        IVideoRenderView *view = nullptr;
        IVideoRender *render = nullptr;
        std::shared_ptr<VideoSource> source;
        uint64_t startFrames = 0;
    };
    // The console's three video views.
    std::vector<Slot> slots = {Slot(381, 201), Slot(391, 241), Slot(391, 261)};
    int x = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        Slot &s = slots[i];
        s.window = XCreateSimpleWindow(display, DefaultRootWindow(display), x, 0, unsigned(s.w),
                                       unsigned(s.h), 0, 0, 0);
        x += s.w + 10;
        XMapWindow(display, s.window);
        XSync(display, False);
        s.view = IVideoRenderView::CreateVideoRenderView(
            int32(i + 1), reinterpret_cast<void *>(uintptr_t(s.window)), false, false);
        s.render =
            s.view->CreateVideoRender(uint32(i), 0, IVideoRenderView::Scale_Aspect_Fit, 0, 0, 1, 1);
        s.view->StartRender(uint32(i));
        s.source = makeTestPattern("Bench camera " + std::to_string(i + 1), 640, 480, 30);
        attachSource(s.render, s.source);
    }
    // Warm up: every view drawing.
    for (int tries = 0; tries < 500; ++tries) {
        bool all = true;
        for (const Slot &s : slots)
            all = all && framesDrawn(s.render) >= 10;
        if (all)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    const long xpid = serverPid();
    for (Slot &s : slots)
        s.startFrames = framesDrawn(s.render);
    const double cpu0 = processCpuMs(), x0 = processCpuMsOf(xpid);
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = processCpuMs() - cpu0;
    const double xcpu = xpid > 0 ? processCpuMsOf(xpid) - x0 : -1;

    uint64_t total = 0;
    for (size_t i = 0; i < slots.size(); ++i) {
        const uint64_t n = framesDrawn(slots[i].render) - slots[i].startFrames;
        total += n;
        std::printf("view %zu (%dx%d, 640x480 stream): %.1f frames/s\n", i + 1, slots[i].w,
                    slots[i].h, n / elapsed);
    }
    std::printf("frames drawn: %llu in %.2f s\n", (unsigned long long)total, elapsed);
    std::printf("engine process CPU: %.1f ms (%.3f ms/frame, %.2f %% of one core)\n", cpu,
                total ? cpu / total : 0.0, cpu / (elapsed * 10));
    if (xcpu >= 0) {
        std::printf("X server (pid %ld) CPU: %.1f ms (%.3f ms/frame, %.2f %% of one core)\n", xpid,
                    xcpu, total ? xcpu / total : 0.0, xcpu / (elapsed * 10));
        std::printf("total: %.2f %% of one core\n", (cpu + xcpu) / (elapsed * 10));
    } else {
        std::printf("X server CPU: unknown (no lock file for DISPLAY)\n");
    }

    for (Slot &s : slots) {
        IVideoRenderView::DestroyVideoRenderView(s.view);
        XDestroyWindow(display, s.window);
    }
    shutdownMedia();
    XCloseDisplay(display);
    return 0;
}
