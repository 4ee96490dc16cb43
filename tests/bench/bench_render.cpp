// Drawing cost of three console-sized views at 30 fps, the X server's share
// included: for the test pattern (which changes in parts), for a stream
// whose every frame changes whole, as decoded video does, the same on a
// page in the background (nothing may be drawn), and for the test pattern
// through VP8 and back (the loopback copy); then 1, 4, 8 and 16 received
// 320x240 streams, with the longest stall of the thread that owns the
// windows. The received streams are decoded from a recording made by a
// gst-launch-1.0 of its own (nothing is encoded in the measured process)
// and drawn by the engine's received source. The anchors, measured in the
// same run: the bare cost of putting the same whole frames to the server
// with shared memory (no scaling, no engine); for the loopback copy that
// plus a bare gst-launch-1.0 of the same elements; for the received streams,
// at every row, as many gst-launch-1.0 processes decoding the same
// recording into an ximagesink each, the X server counted on both sides,
// and the stream's codec floor (decoding it in a bare gst-launch-1.0,
// drawing nothing).
// Run under a virtual X server:
//   xvfb-run -a -s "-screen 0 1280x1024x24" ./bench_render [seconds per row] [row]
// A row name (scale, pattern, whole, hidden, decode, streams) runs only that row.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "media/frame.h"
#include "media/media.h"
#include "media/owned.h"
#include "media/pipeline.h"
#include "media/video_codec.h"
#include "media/webrtc_peer.h"
#include "media/x11.h"

#include "launch_cpu.h"

#include <X11/Xlib.h>
#include <gst/app/gstappsink.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace standin;
using orvo::lyn::IVideoRender;
using orvo::lyn::IVideoRenderView;

namespace {

// The X server's pid: the peer of our connection's socket (which works
// however the server was started, -displayfd included), else its lock file
// /tmp/.X<n>-lock for DISPLAY :<n>.
long serverPid(Display *display)
{
    ucred peer{};
    socklen_t size = sizeof peer;
    if (getsockopt(ConnectionNumber(display), SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 &&
        peer.pid > 0)
        return peer.pid;
    const char *name = std::getenv("DISPLAY");
    if (!name || !std::strchr(name, ':'))
        return 0;
    const int number = std::atoi(std::strchr(name, ':') + 1);
    std::ifstream lock("/tmp/.X" + std::to_string(number) + "-lock");
    long pid = 0;
    lock >> pid;
    return pid;
}

// utime + stime of a process, in ms; negative if unreadable.
double processCpuMsOf(long pid)
{
    return pid > 0 ? bench::statCpuMs("/proc/" + std::to_string(pid) + "/stat") : -1;
}

// CPU of this thread so far, in ms.
double threadCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// CPU so far of each of our threads that is not `except`, by thread id,
// with its name (digits dropped, so that the threads of like elements of
// several pipelines count together).
struct ThreadCpu {
    std::string name;
    double ms = 0;
};
std::map<long, ThreadCpu> threadCpus(long except)
{
    std::map<long, ThreadCpu> all;
    DIR *dir = opendir("/proc/self/task");
    if (!dir)
        return all;
    while (dirent *entry = readdir(dir)) {
        const long tid = std::atol(entry->d_name);
        if (tid <= 0 || tid == except)
            continue;
        std::string name;
        const double ms =
            bench::statCpuMs("/proc/self/task/" + std::to_string(tid) + "/stat", &name);
        if (ms < 0)
            continue;
        ThreadCpu t;
        for (char c : name)
            if (c < '0' || c > '9')
                t.name += c;
        t.ms = ms;
        all[tid] = t;
    }
    closedir(dir);
    return all;
}

// What each kind of thread took between two snapshots, largest first
// (threads that ended between them are not counted).
std::string threadShares(const std::map<long, ThreadCpu> &before,
                         const std::map<long, ThreadCpu> &after, double seconds)
{
    std::map<std::string, std::pair<double, int>> byName;
    for (const auto &t : after) {
        const auto was = before.find(t.first);
        auto &entry = byName[t.second.name];
        entry.first += t.second.ms - (was == before.end() ? 0 : was->second.ms);
        ++entry.second;
    }
    std::vector<std::pair<double, std::string>> order;
    for (const auto &e : byName) {
        char line[128];
        std::snprintf(line, sizeof line, "%s x%d %.2f %%", e.first.c_str(), e.second.second,
                      e.second.first / (seconds * 10));
        order.emplace_back(e.second.first, line);
    }
    std::sort(order.rbegin(), order.rend());
    std::string text;
    for (const auto &o : order)
        text += (text.empty() ? "" : ", ") + o.second;
    return text;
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

// Every pixel differs from the frame before, as in decoded video; made by
// copying rows of a precomputed pattern at a moving offset, so that making
// the picture costs little beside drawing it.
class WholeFrameSource : public SourceBase
{
public:
    WholeFrameSource(int w, int h, int fps) : SourceBase(w, h, fps)
    {
        pattern_.resize(size_t(w) * 4);
        for (size_t i = 0; i < pattern_.size(); ++i)
            pattern_[i] =
                uint32_t((i * 7) & 0xFF) << 16 | uint32_t((i * 3) & 0xFF) << 8 | uint32_t(i & 0xFF);
    }

protected:
    void render(Frame &frame, uint64_t counter, bool) override
    {
        frame.wholeChanged = true;
        for (int y = 0; y < frame.height; ++y) {
            const size_t offset = size_t(counter * 5 + size_t(y) * 3) % (pattern_.size() / 2);
            std::memcpy(&frame.pixels[size_t(y) * frame.width], &pattern_[offset],
                        size_t(frame.width) * sizeof(uint32_t));
        }
    }

private:
    std::vector<uint32_t> pattern_;
};

struct Figures {
    uint64_t frames = 0;
    double seconds = 0;
    // The process less the thread that owns the windows, which stands for
    // the console's GUI thread and is no part of the engine.
    double engineMs = 0;
    double windowThreadMs = 0;
    double serverMs = -1;
    double worstGapMs = 0; // of the thread that owns the windows
    double perFrameMs() const
    {
        return frames ? (engineMs + std::max(serverMs, 0.0)) / double(frames) : 0;
    }
    double percentOfCore() const { return (engineMs + std::max(serverMs, 0.0)) / (seconds * 10); }
};

struct Size {
    int w, h;
};
// The console's three video views.
const std::vector<Size> kViews = {{381, 201}, {391, 241}, {391, 261}};
constexpr double kGoalPercent = 10.0;
constexpr double kGoalRatio = 1.10;
constexpr double kGoalGapMs = 50.0;
// A received stream's cost at 16 streams beside its decoding alone.
constexpr double kGoalOverFloor = 1.5;
// How often the thread that owns the windows wakes, as the console's GUI
// thread does for its timers and events.
constexpr auto kTick = std::chrono::milliseconds(5);

// Window positions: rows across the screen, left to right.
std::vector<std::pair<int, int>> layOut(const std::vector<Size> &sizes, int top)
{
    std::vector<std::pair<int, int>> at;
    int x = 0, y = top, rowHeight = 0;
    for (const Size &s : sizes) {
        if (x > 0 && x + s.w > 1280) {
            x = 0;
            y += rowHeight + 4;
            rowHeight = 0;
        }
        at.emplace_back(x, y);
        x += s.w + 4;
        rowHeight = std::max(rowHeight, s.h);
    }
    return at;
}

// Draws one source per view for `seconds` and measures the CPU it took,
// while this thread owns the windows and wakes every tick as a GUI thread
// would, noting the longest it was kept from doing so.
// With `hidden`, the views sit on a page window that is unmapped once they
// draw, as a tab page in the background is.
template <typename Make>
Figures drawRow(Display *display, long xpid, const std::string &label, int seconds,
                const std::vector<Size> &views, const char *stream, Make make, bool hidden = false)
{
    struct Slot {
        Window window = 0;
        IVideoRenderView *view = nullptr;
        IVideoRender *render = nullptr;
        std::shared_ptr<VideoSource> source;
        uint64_t startFrames = 0;
    };
    std::vector<Slot> slots(views.size());
    const auto at = layOut(views, 0);
    Window page = 0;
    if (hidden) {
        page = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1280, 1024, 0, 0, 0);
        XMapWindow(display, page);
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        Slot &s = slots[i];
        const int w = views[i].w, h = views[i].h;
        s.window =
            XCreateSimpleWindow(display, page ? page : DefaultRootWindow(display), at[i].first,
                                at[i].second, unsigned(w), unsigned(h), 0, 0, 0);
        XMapWindow(display, s.window);
        XSync(display, False);
        s.view = IVideoRenderView::CreateVideoRenderView(
            int32(i + 1), reinterpret_cast<void *>(uintptr_t(s.window)), false, false);
        s.render =
            s.view->CreateVideoRender(uint32(i), 0, IVideoRenderView::Scale_Aspect_Fit, 0, 0, 1, 1);
        s.view->StartRender(uint32(i));
        s.source = make(int(i));
        attachSource(s.render, s.source);
    }
    // Warm up: every view drawing.
    for (int tries = 0; tries < 1000; ++tries) {
        bool all = true;
        for (const Slot &s : slots)
            all = all && framesDrawn(s.render) >= 10;
        if (all)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (page) {
        XUnmapWindow(display, page);
        XSync(display, False);
        // Views look at whether they can be seen between frames; the frames
        // drawn before they notice are not the hidden state's.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }

    for (Slot &s : slots)
        s.startFrames = framesDrawn(s.render);
    Figures f;
    const long self = long(gettid());
    const auto threads0 = threadCpus(self);
    const double cpu0 = bench::selfCpuMs(), own0 = threadCpuMs(), x0 = processCpuMsOf(xpid);
    const auto t0 = std::chrono::steady_clock::now();
    const auto end = t0 + std::chrono::seconds(seconds);
    auto last = t0;
    for (auto now = t0; now < end; now = std::chrono::steady_clock::now()) {
        f.worstGapMs =
            std::max(f.worstGapMs, std::chrono::duration<double, std::milli>(now - last).count());
        last = now;
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
        std::this_thread::sleep_until(now + kTick);
    }
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.windowThreadMs = threadCpuMs() - own0;
    f.engineMs = bench::selfCpuMs() - cpu0 - f.windowThreadMs;
    f.serverMs = xpid > 0 ? processCpuMsOf(xpid) - x0 : -1;
    const auto threads1 = threadCpus(self);

    std::printf("\n%s\n", label.c_str());
    double slowest = 1e9;
    for (size_t i = 0; i < slots.size(); ++i) {
        const uint64_t n = framesDrawn(slots[i].render) - slots[i].startFrames;
        f.frames += n;
        slowest = std::min(slowest, n / f.seconds);
        if (slots.size() <= 3)
            std::printf("  view %zu (%dx%d, %s stream): %.1f frames/s (goal %s)\n", i + 1,
                        views[i].w, views[i].h, stream, n / f.seconds, hidden ? "0" : "30");
    }
    if (slots.size() > 3)
        std::printf("  %zu views (%dx%d, %s streams): slowest %.1f frames/s (goal 30)\n",
                    slots.size(), views[0].w, views[0].h, stream, slowest);
    std::printf("  frames drawn: %llu in %.2f s\n", (unsigned long long)f.frames, f.seconds);
    std::printf("  engine process CPU: %.1f ms (%.3f ms/frame, %.2f %% of one core), the window "
                "thread apart: %.1f ms\n",
                f.engineMs, f.frames ? f.engineMs / f.frames : 0.0, f.engineMs / (f.seconds * 10),
                f.windowThreadMs);
    std::printf("  engine threads: %s\n", threadShares(threads0, threads1, f.seconds).c_str());
    if (f.serverMs >= 0)
        std::printf("  X server (pid %ld) CPU: %.1f ms (%.3f ms/frame, %.2f %% of one core)\n",
                    xpid, f.serverMs, f.frames ? f.serverMs / f.frames : 0.0,
                    f.serverMs / (f.seconds * 10));
    else
        std::printf("  X server CPU: unknown (its process could not be found)\n");
    std::printf("  longest the window thread waited beyond its %lld ms tick: %.1f ms\n",
                (long long)kTick.count(), f.worstGapMs - double(kTick.count()));

    for (Slot &s : slots) {
        IVideoRenderView::DestroyVideoRenderView(s.view);
        XDestroyWindow(display, s.window);
    }
    if (page)
        XDestroyWindow(display, page);
    XSync(display, False);
    return f;
}

// The anchor of the drawing: whole new pictures already at the views'
// sizes, put with shared memory on one connection, at the 30 frames a
// second the views draw at (the server's cost per put depends on how
// often it is woken for one).
Figures barePuts(Display *display, long xpid, int rounds, const std::vector<Size> &views)
{
    struct Target {
        Window window = 0;
        PixelImage image;
    };
    std::vector<Target> targets(views.size());
    bool tryShm = XShmQueryExtension(display);
    GC gc = XCreateGC(display, DefaultRootWindow(display), 0, nullptr);
    const auto at = layOut(views, 0);
    for (size_t i = 0; i < targets.size(); ++i) {
        Target &t = targets[i];
        const int w = views[i].w, h = views[i].h;
        t.window = XCreateSimpleWindow(display, DefaultRootWindow(display), at[i].first,
                                       at[i].second, unsigned(w), unsigned(h), 0, 0, 0);
        XMapWindow(display, t.window);
        t.image.create(display, DefaultVisual(display, DefaultScreen(display)),
                       DefaultDepth(display, DefaultScreen(display)), w, h, &tryShm);
    }
    XSync(display, False);
    const double cpu0 = threadCpuMs(), x0 = processCpuMsOf(xpid);
    const auto t0 = std::chrono::steady_clock::now();
    const auto period = std::chrono::nanoseconds(1000000000 / 30);
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_until(t0 + round * period);
        for (Target &t : targets) {
            // A new picture each time, as a decoder would hand over.
            for (int y = 0; y < t.image.height(); ++y) {
                uint32_t *row = t.image.row(y);
                for (int px = 0; px < t.image.width(); ++px)
                    row[px] = uint32_t(px + y + round) * 2654435761u;
            }
            if (t.image.usesShm)
                XShmPutImage(display, t.window, gc, t.image.image, 0, 0, 0, 0,
                             unsigned(t.image.width()), unsigned(t.image.height()), False);
            else
                XPutImage(display, t.window, gc, t.image.image, 0, 0, 0, 0,
                          unsigned(t.image.width()), unsigned(t.image.height()));
        }
        XSync(display, False);
    }
    Figures f;
    f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    f.engineMs = threadCpuMs() - cpu0; // the client: this thread alone
    f.serverMs = xpid > 0 ? processCpuMsOf(xpid) - x0 : -1;
    f.frames = uint64_t(rounds) * targets.size();
    for (Target &t : targets) {
        t.image.destroy(display);
        XDestroyWindow(display, t.window);
    }
    XFreeGC(display, gc);
    XSync(display, False);
    return f;
}

void verdict(const char *row, const Figures &f, const Figures &anchor)
{
    const double ratio = anchor.perFrameMs() > 0 ? f.perFrameMs() / anchor.perFrameMs() : 0;
    std::printf("%-28s %.3f ms/frame (engine + X server), anchor %.3f ms/frame, ratio %.2f; "
                "%.2f %% of one core, goal under %.0f %%: %s\n",
                row, f.perFrameMs(), anchor.perFrameMs(), ratio, f.percentOfCore(), kGoalPercent,
                f.serverMs < 0                     ? "unknown (no X server figure)"
                : f.percentOfCore() < kGoalPercent ? "met"
                                                   : "MISSED");
}

// CPU per frame of the test picture, VP8 encode and decode in a bare
// gst-launch-1.0 at the live rate, as the engine's streams run, followed by
// each of `tails` (elements after the decoder's conversion, may be empty),
// one process each: a long run less a short one, so that starting and
// stopping cancel out.
std::vector<double> launchCodecMsPerFrame(int w, int h, int bitrate, int frames,
                                          const std::vector<std::string> &tails = {""})
{
    const int shortRun = 30;
    auto lines = [&](int n) {
        std::vector<std::string> all;
        all.reserve(tails.size());
        for (const std::string &tail : tails)
            all.push_back(bench::patternElements(w, h, n, true) + " ! " +
                          bench::vp8Elements(w, h, bitrate) + (tail.empty() ? "" : " ! " + tail) +
                          " ! fakesink sync=true");
        return all;
    };
    const std::vector<double> longRuns = bench::launchCpuMsEach(lines(frames));
    const std::vector<double> shortRuns = bench::launchCpuMsEach(lines(shortRun));
    std::vector<double> perFrame;
    for (size_t i = 0; i < tails.size(); ++i)
        perFrame.push_back((longRuns[i] - shortRuns[i]) / double(frames - shortRun));
    return perFrame;
}

// The elements that scale the decoded picture into a view as the renders'
// "fit" does: bilinear, the whole picture, the aspect kept.
std::string fitElements(int srcW, int srcH, const Size &view)
{
    const double s = std::min(double(view.w) / srcW, double(view.h) / srcH);
    const long w = std::min<long>(view.w, std::lround(srcW * s));
    const long h = std::min<long>(view.h, std::lround(srcH * s));
    return "videoscale method=bilinear ! video/x-raw,width=" + std::to_string(w) +
           ",height=" + std::to_string(h);
}

std::shared_ptr<VideoSource> codecCopy(const std::string &name, int w, int h, int bitrate)
{
    return makeCodecCopy(makeTestPattern(name, w, h, 30), orvo::lyn::codec_vp8, bitrate);
}

// A received stream from the decoder on, as the engine's receiver has it:
// the recording demuxed and decoded by the engine's decoder for the codec
// into the appsink a received stream ends in, the newest picture kept and
// the drawing thread woken for it. Paced by the clock, as arrival paces a
// received one.
class RecordedStream : public DecodedPictures
{
public:
    static std::shared_ptr<RecordedStream> start(const std::string &path)
    {
        std::string why;
        auto stream = std::shared_ptr<RecordedStream>(new RecordedStream);
        stream->pipeline_ =
            media::Pipeline::parse("filesrc location=" + path + " ! matroskademux ! " +
                                       media::decoderLaunch(media::VideoCodecKind::VP8) +
                                       " ! videoconvert ! video/x-raw,format=BGRx ! "
                                       "appsink name=sink sync=true max-buffers=2 drop=true",
                                   &why);
        if (!stream->pipeline_) {
            std::fprintf(stderr, "recording cannot be played: %s\n", why.c_str());
            std::exit(1);
        }
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onDecoded;
        gst_app_sink_set_callbacks(GST_APP_SINK(stream->pipeline_->element("sink")), &callbacks,
                                   stream.get(), nullptr);
        if (!stream->pipeline_->play(&why)) {
            std::fprintf(stderr, "recording cannot be played: %s\n", why.c_str());
            std::exit(1);
        }
        return stream;
    }
    ~RecordedStream() override { pipeline_.reset(); }

    bool latest(Frame *frame) const override
    {
        glib::Owned<GstSample> sample;
        uint64_t seq;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!decoded_ || count_ == frame->seq)
                return false;
            sample = glib::Owned<GstSample>::ref(decoded_.get());
            seq = count_;
        }
        const bool ok = media::holdFrame(sample.get(), frame);
        if (ok)
            frame->seq = seq;
        return ok;
    }
    uint64_t framesDecoded() const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    RecordedStream() = default;
    static GstFlowReturn onDecoded(GstAppSink *sink, gpointer data)
    {
        auto *self = static_cast<RecordedStream *>(data);
        glib::Owned<GstSample> sample(gst_app_sink_pull_sample(sink));
        if (!sample)
            return GST_FLOW_OK;
        media::handOver(gst_sample_get_buffer(sample.get()));
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            std::swap(self->decoded_, sample);
            ++self->count_;
        }
        // The picture it replaced is released here, out of the lock.
        wakeDrawing();
        return GST_FLOW_OK;
    }

    mutable std::mutex mutex_;
    glib::Owned<GstSample> decoded_;
    uint64_t count_ = 0;
    std::unique_ptr<media::Pipeline> pipeline_;
};

// The top-level windows now on the screen.
std::vector<Window> topWindows(Display *display)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    std::vector<Window> all;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        all.assign(children, children + count);
        XFree(children);
    }
    return all;
}

// CPU of `n` gst-launch-1.0 processes that each decode `frames` pictures of
// the recording into a window of their own, and of the X server meanwhile,
// in ms. Their windows, which all open at one place, are laid out as the
// engine's views are, so that the server draws every one of them whole.
double launchedReceiversMs(Display *display, long xpid, const std::string &path, int n, int frames)
{
    const std::string line = "exec gst-launch-1.0 -q filesrc location=" + path +
                             " ! matroskademux ! identity eos-after=" + std::to_string(frames) +
                             " ! vp8dec ! videoconvert ! ximagesink sync=true >/dev/null 2>&1";
    const std::vector<Window> before = topWindows(display);
    const auto at = layOut(std::vector<Size>(size_t(n), Size{320, 240}), 0);
    const double x0 = processCpuMsOf(xpid);
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        pids.push_back(pid);
    }
    std::vector<Window> placed;
    double ms = 0;
    size_t left = pids.size();
    bool failed = false;
    while (left > 0) {
        for (Window w : topWindows(display)) {
            if (placed.size() >= at.size() ||
                std::find(before.begin(), before.end(), w) != before.end() ||
                std::find(placed.begin(), placed.end(), w) != placed.end())
                continue;
            XWindowAttributes a;
            if (!XGetWindowAttributes(display, w, &a) || a.map_state != IsViewable)
                continue;
            XMoveWindow(display, w, at[placed.size()].first, at[placed.size()].second);
            placed.push_back(w);
        }
        XSync(display, False);
        for (pid_t &pid : pids) {
            int status = 0;
            rusage usage{};
            if (pid <= 0 || wait4(pid, &status, WNOHANG, &usage) != pid)
                continue;
            failed = failed || !WIFEXITED(status) || WEXITSTATUS(status) != 0;
            ms += double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                  double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
            pid = 0;
            --left;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(placed.size() < at.size() ? 5 : 50));
    }
    if (failed) {
        std::fprintf(stderr, "gst-launch-1.0 failed: %s\n", line.c_str());
        std::exit(1);
    }
    return ms + std::max(0.0, processCpuMsOf(xpid) - x0);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

std::string listed(const std::vector<double> &v)
{
    std::string text;
    for (double x : v) {
        char one[32];
        std::snprintf(one, sizeof one, "%.2f", x);
        text += (text.empty() ? "" : ", ") + std::string(one);
    }
    return text;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    const std::string only = argc > 2 ? argv[2] : "";
    auto runs = [&](const char *row) { return only.empty() || only == row; };
    Display *display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display: run under xvfb-run\n");
        return 1;
    }
    if (runs("scale"))
        scalingFigures();
    const long xpid = serverPid(display);
    const int frames = 30 * seconds;

    Figures pattern, whole, hiddenRow, decoded;
    if (runs("pattern"))
        pattern = drawRow(display, xpid, "test pattern (changes in parts)", seconds, kViews,
                          "640x480", [](int i) {
                              return makeTestPattern("Bench camera " + std::to_string(i + 1), 640,
                                                     480, 30);
                          });
    // The row in front is also the anchor of the one in the background.
    if (runs("whole") || runs("hidden"))
        whole = drawRow(display, xpid, "every frame changes whole (as decoded video)", seconds,
                        kViews, "640x480", [](int) {
                            return std::shared_ptr<VideoSource>(
                                std::make_shared<WholeFrameSource>(640, 480, 30));
                        });
    if (runs("hidden"))
        hiddenRow = drawRow(
            display, xpid, "every frame changes whole, the views on a page in the background",
            seconds, kViews, "640x480",
            [](int) {
                return std::shared_ptr<VideoSource>(
                    std::make_shared<WholeFrameSource>(640, 480, 30));
            },
            true);
    if (runs("decode"))
        decoded = drawRow(
            display, xpid, "test pattern through VP8 at 500 kbit/s and back (the loopback copy)",
            seconds, kViews, "640x480 VP8", [](int i) {
                return codecCopy("Bench camera " + std::to_string(i + 1), 640, 480, 500000);
            });
    const Figures anchor = barePuts(display, xpid, frames, kViews);
    std::printf(
        "\nanchor: bare shared-memory puts of whole frames at the view sizes: %.3f ms/frame "
        "(%llu frames, client %.1f ms, X server %.1f ms)\n\n",
        anchor.perFrameMs(), (unsigned long long)anchor.frames, anchor.engineMs, anchor.serverMs);
    if (runs("pattern"))
        verdict("test pattern:", pattern, anchor);
    if (runs("whole") || runs("hidden"))
        verdict("whole-frame changes:", whole, anchor);
    if (runs("hidden")) {
        // Nothing drawn, and what is left (the sources going on, the views
        // looking whether they can be seen) small beside drawing.
        const bool none = hiddenRow.frames == 0;
        char inFront[32];
        std::snprintf(inFront, sizeof inFront, "%.2f %%", whole.percentOfCore());
        std::printf("%-28s %llu frames drawn (goal 0: %s); engine + X server %.2f %% of one "
                    "core, anchor (the same views in front) %s\n",
                    "views in the background:", (unsigned long long)hiddenRow.frames,
                    none ? "met" : "MISSED", hiddenRow.percentOfCore(), inFront);
    }
    if (runs("decode")) {
        // The same work without the engine: the same elements in a bare
        // gst-launch-1.0, the decoded picture scaled to each view as the
        // views show it, plus putting whole frames at the views' sizes.
        // The run without the scaling shows what the scaling costs.
        std::vector<std::string> tails;
        tails.reserve(kViews.size() + 1);
        for (const Size &view : kViews)
            tails.push_back(fitElements(640, 480, view));
        tails.emplace_back();
        const std::vector<double> launched = launchCodecMsPerFrame(640, 480, 500000, frames, tails);
        double scaled = 0;
        for (size_t i = 0; i < kViews.size(); ++i)
            scaled += launched[i] / double(kViews.size());
        const double bare = scaled + anchor.perFrameMs();
        const double ratio = decoded.perFrameMs() / bare;
        std::printf("  anchor parts: gst-launch-1.0 %.3f ms/frame (%.3f of it scaling to the "
                    "views), bare puts %.3f ms/frame\n",
                    scaled, scaled - launched.back(), anchor.perFrameMs());
        std::printf("%-28s %.3f ms/frame (engine + X server), anchor %.3f ms/frame (gst-launch-1.0 "
                    "of the same elements and scaling + bare puts), ratio %.2f, goal at most "
                    "%.2f: %s\n",
                    "encode+decode+render:", decoded.perFrameMs(), bare, ratio, kGoalRatio,
                    ratio <= kGoalRatio ? "met" : "MISSED");
    }

    if (runs("streams")) {
        // Received streams as the console shows them: 320x240 each, one view
        // each, from one recording long enough for any row.
        const int w = 320, h = 240, bitrate = 300000, rounds = 3;
        const std::string recording = "/tmp/bench_render_" + std::to_string(getpid()) + ".webm";
        bench::launchCpuMs(bench::patternElements(w, h, 30 * (seconds + 10)) + " ! " +
                           "videoconvert ! video/x-raw,format=I420 ! " +
                           bench::engineVp8Encoder(bitrate) +
                           " ! webmmux ! filesink location=" + recording);
        // The codec floor: decoding the stream alone, drawing nothing.
        auto decodeOnly = [&](int count) {
            return "filesrc location=" + recording +
                   " ! matroskademux ! identity eos-after=" + std::to_string(count) +
                   " ! vp8dec ! fakesink sync=true";
        };
        const double floorPercent =
            (bench::launchCpuMs(decodeOnly(frames)) - bench::launchCpuMs(decodeOnly(30))) /
            (frames - 30) * 30 / 10;
        std::printf("\ncodec floor per stream: gst-launch-1.0 decoding the recording, drawing "
                    "nothing: %.2f %% of one core at 30 frames/s\n",
                    floorPercent);
        struct Row {
            int n;
            std::vector<double> engine, anchor, ratio;
            double waited = 0;
        };
        std::vector<Row> rows;
        const int shortRun = 30;
        for (int n : {1, 4, 8, 16}) {
            Row row{n, {}, {}, {}, 0};
            const std::vector<Size> views(size_t(n), Size{w, h});
            for (int r = 0; r < rounds; ++r) {
                std::vector<std::shared_ptr<RecordedStream>> streams;
                const Figures f = drawRow(
                    display, xpid,
                    std::to_string(n) +
                        " received 320x240 streams (VP8 300 kbit/s, decoded from "
                        "a recording), round " +
                        std::to_string(r + 1),
                    seconds, views, "320x240 VP8", [&](int i) {
                        streams.push_back(RecordedStream::start(recording));
                        std::shared_ptr<DecodedPictures> stream = streams.back();
                        return media::makeReceivedSource(
                            [stream]() -> std::shared_ptr<DecodedPictures> { return stream; }, w, h,
                            30, "recorded " + std::to_string(i + 1));
                    });
                streams.clear();
                const double anchorMs = launchedReceiversMs(display, xpid, recording, n, frames) -
                                        launchedReceiversMs(display, xpid, recording, n, shortRun);
                const double anchorPercent = anchorMs / (double(n) * (frames - shortRun)) * 30 / 10;
                row.engine.push_back(f.percentOfCore() / n);
                row.anchor.push_back(anchorPercent);
                row.ratio.push_back(row.engine.back() / anchorPercent);
                row.waited = std::max(row.waited, f.worstGapMs - double(kTick.count()));
            }
            rows.push_back(row);
        }
        std::remove(recording.c_str());
        std::printf("\nreceived streams, %% of one core per stream (engine + X server), %d rounds "
                    "each; anchor: as many gst-launch-1.0 decoding into ximagesink (+ X server); "
                    "codec floor %.2f %%\n",
                    rounds, floorPercent);
        for (const Row &row : rows) {
            const double perStream = median(row.engine), ratio = median(row.ratio);
            const double overFloor = perStream / floorPercent;
            std::printf("%2d streams: engine %s (median %.2f), anchor %s (median %.2f), ratio %s "
                        "(median %.2f, goal at most %.2f: %s); %.2f x the codec floor%s; window "
                        "thread waited at most %.1f ms (goal under %.0f ms: %s)\n",
                        row.n, listed(row.engine).c_str(), perStream, listed(row.anchor).c_str(),
                        median(row.anchor), listed(row.ratio).c_str(), ratio, kGoalRatio,
                        ratio <= kGoalRatio ? "met" : "MISSED", overFloor,
                        row.n == 16 ? (overFloor <= kGoalOverFloor ? " (goal at most 1.5: met)"
                                                                   : " (goal at most 1.5: MISSED)")
                                    : "",
                        row.waited, kGoalGapMs, row.waited < kGoalGapMs ? "met" : "MISSED");
        }
    }

    shutdownMedia();
    XCloseDisplay(display);
    return 0;
}
