// What the views measure of a call from the stamps of the pictures they
// draw: latency, first frame, skipped stamps, freezes; and a result the
// engine never gives. Run under a virtual X server (xvfb-run).

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "control/standin_control.h"
#include "engine_check.h"
#include "engine_listeners.h"
#include "engine_view.h"
#include "media/frame.h"
#include "media/media.h"
#include "media/stamp.h"
#include "private_xserver.h"

#include <X11/Xlib.h>

using namespace standin;
using enginetest::WindowView;
using orvo::lyn::Camera;
using orvo::lyn::CamerasType;
using orvo::lyn::IMVideo;
using orvo::lyn::IVideoRender;
using orvo::lyn::IVideoRenderView;

namespace {

Display *dpy = nullptr;

// A stamped test picture that stands for a path with a known delay: each
// picture says it was captured `delayUs` before it was made. Every
// `skipEvery`-th frame number is left out, as a sender that dropped it.
class StampedSource : public SourceBase
{
public:
    StampedSource(int w, int h, int fps, uint64_t delayUs, int skipEvery = 0, bool stamp = true)
        : SourceBase(w, h, fps), delayUs_(delayUs), skipEvery_(skipEvery), stamp_(stamp)
    {
    }
    // The frame numbers stamped so far, in order.
    std::vector<uint32_t> numbers() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return numbers_;
    }

protected:
    void render(Frame &frame, uint64_t counter, bool) override
    {
        std::fill(frame.pixels.begin(), frame.pixels.end(), 0x406080u);
        frame.wholeChanged = true;
        if (!stamp_)
            return;
        if (skipEvery_ && counter % uint64_t(skipEvery_) == 0)
            ++skipped_;
        const uint32_t number = uint32_t(counter + skipped_);
        media::Stamp s;
        s.frame = number;
        s.captureUs = media::stampClockUs() - delayUs_;
        media::drawStamp(frame.pixels.data(), frame.width, frame.height, frame.width, s);
        std::lock_guard<std::mutex> lock(mutex_);
        numbers_.push_back(number);
    }

private:
    const uint64_t delayUs_;
    const int skipEvery_;
    const bool stamp_;
    uint64_t skipped_ = 0;
    mutable std::mutex mutex_;
    std::vector<uint32_t> numbers_;
};

constexpr int64_t kMs = 1000;
// What drawing may add to a picture's age on a loaded machine: the pass
// that makes it also scales and puts it, then waits for the server.
constexpr int64_t kDrawSlackUs = 80 * kMs;

// The latency read is the delay put in, plus the drawing: table of delays.
void latencyReadsTheAddedDelay()
{
    for (const int64_t delayMs : {0, 40, 150}) {
        WindowView v(dpy, 0, 0, 320, 240);
        auto source = std::make_shared<StampedSource>(320, 240, 30, uint64_t(delayMs * kMs));
        CHECK(attachSource(v.render, source));
        CHECK_WAIT(v.figures().latencySamples.size() >= 30);
        const control::ViewFigures f = v.figures();
        std::fprintf(stderr, "delay %lld ms: p50 %lld us, p95 %lld us over %zu pictures\n",
                     static_cast<long long>(delayMs), static_cast<long long>(f.latencyP50Us),
                     static_cast<long long>(f.latencyP95Us), f.latencySamples.size());
        CHECK(f.latencyP50Us >= delayMs * kMs);
        CHECK(f.latencyP50Us <= delayMs * kMs + kDrawSlackUs);
        CHECK(f.latencyP95Us >= f.latencyP50Us);
        CHECK(f.lastLatencyUs >= delayMs * kMs);
        // Every sample is of the last 10 s and at least the delay.
        const uint64_t now = control::stampClockUs();
        for (const auto &sample : f.latencySamples) {
            CHECK(sample.first <= now && now - sample.first <= 10000 * uint64_t(kMs));
            CHECK(int64_t(sample.second) >= delayMs * kMs);
        }
        CHECK(f.stamped >= 30 && f.newPictures >= f.stamped);
        CHECK_EQ(f.fps, 30);
        CHECK_EQ(f.backwards, 0u);
    }
}

// Frame numbers left out count as skipped, each once; pictures without a
// stamp give no latency and no skips.
void skippedStampsCount()
{
    WindowView v(dpy, 0, 0, 320, 240);
    auto source = std::make_shared<StampedSource>(320, 240, 30, 0, 4);
    CHECK(attachSource(v.render, source));
    CHECK_WAIT(v.figures().stamped >= 40);
    source->setPaused(true);
    // A picture in the making when pausing may still land: settle first.
    CHECK_WAIT(v.figures().stamped == source->numbers().size());
    const control::ViewFigures f = v.figures();
    const std::vector<uint32_t> numbers = source->numbers();
    uint64_t missing = 0;
    for (size_t i = 1; i < numbers.size(); ++i)
        missing += numbers[i] - numbers[i - 1] - 1;
    CHECK(missing >= numbers.size() / 4 - 1); // the source's own skips at least
    CHECK_EQ(f.skipped, missing);
    CHECK_EQ(f.backwards, 0u);

    WindowView plain(dpy, 0, 0, 320, 240);
    auto unstamped = std::make_shared<StampedSource>(320, 240, 30, 0, 0, false);
    CHECK(attachSource(plain.render, unstamped));
    CHECK_WAIT(plain.figures().newPictures >= 10);
    const control::ViewFigures p = plain.figures();
    CHECK_EQ(p.stamped, 0u);
    CHECK_EQ(p.skipped, 0u);
    CHECK_EQ(p.latencyP50Us, int64_t(-1));
    CHECK(p.latencySamples.empty());
    CHECK(p.firstFrameUs >= 0);
}

// A stream stopped for 500 ms gives one freeze of about that, listed with
// when it began; while it stands, the stall shows.
void stoppedStreamIsOneFreeze()
{
    WindowView v(dpy, 0, 0, 320, 240);
    // 10 frames/s: a freeze is a stall of more than 300 ms, which a loaded
    // machine's hiccups do not reach.
    auto source = std::make_shared<StampedSource>(320, 240, 10, 0);
    CHECK(attachSource(v.render, source));
    CHECK_WAIT(v.figures().stamped >= 5);
    CHECK_EQ(v.figures().freezes, 0u);
    source->setPaused(true);
    const uint64_t pausedUs = control::stampClockUs();
    CHECK_WAIT(v.figures().stalledUs >= 500 * kMs);
    CHECK_EQ(v.figures().freezes, 0u); // told once the picture moves again
    source->setPaused(false);
    CHECK_WAIT(v.figures().freezes == 1);
    const control::ViewFigures f = v.figures();
    CHECK_EQ(f.freezeList.size(), size_t(1));
    const control::ViewFreeze &freeze = f.freezeList[0];
    std::fprintf(stderr, "freeze of %llu us\n", static_cast<unsigned long long>(freeze.durationUs));
    CHECK(freeze.durationUs >= 500 * uint64_t(kMs));
    CHECK(freeze.durationUs <= 900 * uint64_t(kMs));
    CHECK_EQ(f.freezeTotalUs, freeze.durationUs);
    // It began at the last picture before the pause: within one interval
    // and a drawing's slack of it.
    CHECK(freeze.atUs <= pausedUs + uint64_t(kDrawSlackUs));
    CHECK(freeze.atUs + 100 * uint64_t(kMs) + uint64_t(kDrawSlackUs) >= pausedUs);
    CHECK_EQ(f.stalledUs, int64_t(0));
}

// From attaching a stream to its first picture drawn; a stream attached
// again starts its own count.
void firstFrameFromAttach()
{
    WindowView v(dpy, 0, 0, 320, 240);
    auto source = std::make_shared<StampedSource>(320, 240, 30, 0);
    source->setPaused(true);
    const uint64_t before = control::stampClockUs();
    CHECK(attachSource(v.render, source));
    CHECK(v.figures().attached);
    // Held back a known time: the first picture cannot come sooner.
    CHECK_WAIT(control::stampClockUs() - before >= 200 * uint64_t(kMs));
    CHECK_EQ(v.figures().firstFrameUs, int64_t(-1));
    const uint64_t released = control::stampClockUs();
    source->setPaused(false);
    CHECK_WAIT(v.figures().firstFrameUs >= 0);
    const int64_t first = v.figures().firstFrameUs;
    CHECK(first >= int64_t(released - before));
    CHECK(first <= int64_t(control::stampClockUs() - before));

    CHECK(attachSource(v.render, nullptr));
    CHECK(!v.figures().attached);
    auto again = std::make_shared<StampedSource>(320, 240, 30, 0);
    const uint64_t reattached = control::stampClockUs();
    CHECK(attachSource(v.render, again));
    CHECK_WAIT(v.figures().firstFrameUs >= 0);
    CHECK(v.figures().firstFrameUs <= int64_t(control::stampClockUs() - reattached));
    CHECK(v.figures().firstFrameUs < first);
}

Camera testCamera(IMVideo *video)
{
    CamerasType cams;
    video->getCameraDevice()->getLocalCameras(cams);
    for (const Camera &c : cams)
        if (c.id.size() > 5 && c.id.compare(c.id.size() - 5, 5, "#cam1") == 0)
            return c;
    CHECK(!"no test pattern camera A");
    return Camera();
}

// Through the engine's interface: our camera's loopback copy, drawn in a
// view, carries its stamps through the codec.
void loopbackCopyIsMeasured()
{
    using namespace enginetest;
    control::reset();
    control::loadScenario(R"({"members":[]})");
    initEngine();
    {
        Session s;
        s.join("instruments-room", "u-me");
        WindowView local(dpy, 0, 0, 320, 240), copy(dpy, 0, 0, 320, 240);
        CHECK_EQ(s.video->publishLocalCamera(testCamera(s.video)), 0);
        CHECK(s.videoRec.ev.waitHas("publocal 0 u-me#cam1"));
        CHECK(s.videoRec.ev.waitHas("pubcam loopback#u-me#cam1"));
        CHECK_EQ(s.video->subscribe("loopback#u-me#cam1"), 0);
        CHECK(s.videoRec.ev.waitHas("sub 0 loopback#u-me#cam1"));
        CHECK_EQ(s.video->attachRender("loopback#u-me#cam1", copy.render), 0);
        CHECK_WAIT(copy.figures().stamped >= 20);
        const control::ViewFigures f = copy.figures();
        std::fprintf(stderr, "loopback copy: first frame %lld us, p50 %lld us, p95 %lld us\n",
                     static_cast<long long>(f.firstFrameUs), static_cast<long long>(f.latencyP50Us),
                     static_cast<long long>(f.latencyP95Us));
        CHECK(f.attached && f.firstFrameUs >= 0);
        // Encoded and decoded on the way: older than nothing, younger than a second.
        CHECK(f.latencyP50Us > 0 && f.latencyP50Us < 1000 * kMs);
        CHECK(f.fps > 0);
        CHECK_EQ(f.backwards, 0u);
        CHECK_EQ(s.video->unsubscribe("loopback#u-me#cam1"), 0);
        CHECK_WAIT(!copy.figures().attached);
        CHECK_EQ(copy.figures().stalledUs, int64_t(0));
        s.video->unpublishLocalCamera();
    }
    uninitEngine();
}

// A result swallowed by the fault never arrives; the call itself succeeds,
// and the next call is answered again. Operations without such a result
// cannot be given the fault.
void swallowedResultNeverComes()
{
    using namespace enginetest;
    control::reset();
    control::loadScenario(R"({"members":[]})");
    initEngine();
    {
        Session s;
        s.join("swallow-room", "u-me");
        CHECK(!control::swallowResult(control::Op::Preview));
        CHECK(!control::swallowResult(control::Op::Subscribe));
        CHECK(control::swallowResult(control::Op::Publish));
        const Camera cam = testCamera(s.video);
        CHECK_EQ(s.video->publishLocalCamera(cam), 0);
        // Not published: the engine took the call as one whose answer was lost.
        CHECK_EQ(control::roomState("swallow-room").publishedCamera, std::string());
        // The module's callbacks come in the order of their causes: once the
        // second call's answer is here, the first one's would have come.
        CHECK_EQ(s.video->publishLocalCamera(cam), 0);
        CHECK(s.videoRec.ev.waitHas("publocal 0 u-me#cam1"));
        CHECK(control::drain());
        CHECK_EQ(s.videoRec.ev.count("publocal"), 1);
        s.video->unpublishLocalCamera();
    }
    uninitEngine();
}

// The plain C entry of the network conditions refuses, before it looks for
// the room, what the scenario file refuses: an empty name or a figure
// outside its range; within them, a room not joined is 2005.
void plainConditionEntryChecksItsInput()
{
    struct Row {
        const char *room, *member, *stream;
        double loss;
        int burst, delayMs, jitterMs, rateKbps;
        int expected;
    };
    const Row rows[] = {
        {"no-such-room", "*", "*", 10, 3, 200, 20, 300, kErrNotJoined},
        {"no-such-room", "2001", "cam1", 100, 1000, 60000, 60000, 10000000, kErrNotJoined},
        {"no-such-room", "*", "*", 0, 1, 0, 0, 0, kErrNotJoined},
        {nullptr, "*", "*", 0, 1, 0, 0, 0, kErrInvalidArgument},
        {"", "*", "*", 0, 1, 0, 0, 0, kErrInvalidArgument},
        {"no-such-room", nullptr, "*", 0, 1, 0, 0, 0, kErrInvalidArgument},
        {"no-such-room", "", "*", 0, 1, 0, 0, 0, kErrInvalidArgument},
        {"no-such-room", "*", nullptr, 0, 1, 0, 0, 0, kErrInvalidArgument},
        {"no-such-room", "*", "", 0, 1, 0, 0, 0, kErrInvalidArgument},
        {"no-such-room", "*", "*", -0.5, 1, 0, 0, 0, kErrInvalidArgument},
        {"no-such-room", "*", "*", 100.5, 1, 0, 0, 0, kErrInvalidArgument},
        {"no-such-room", "*", "*", std::nan(""), 1, 0, 0, 0, kErrInvalidArgument},
        {"no-such-room", "*", "*", 0, 0, 0, 0, 0, kErrInvalidArgument},
        {"no-such-room", "*", "*", 0, 1001, 0, 0, 0, kErrInvalidArgument},
        {"no-such-room", "*", "*", 0, 1, -1, 0, 0, kErrInvalidArgument},
        {"no-such-room", "*", "*", 0, 1, 60001, 0, 0, kErrInvalidArgument},
        {"no-such-room", "*", "*", 0, 1, 0, -1, 0, kErrInvalidArgument},
        {"no-such-room", "*", "*", 0, 1, 0, 60001, 0, kErrInvalidArgument},
        {"no-such-room", "*", "*", 0, 1, 0, 0, -1, kErrInvalidArgument},
        {"no-such-room", "*", "*", 0, 1, 0, 0, 10000001, kErrInvalidArgument},
    };
    for (const Row &r : rows) {
        const int got = lyn_standin_set_network_condition(
            r.room, r.member, r.stream, 1, r.loss, r.burst, r.delayMs, r.jitterMs, r.rateKbps);
        if (got != r.expected)
            std::fprintf(stderr,
                         "room %s member %s stream %s loss %g burst %d delay %d jitter %d "
                         "rate %d: %d, not %d\n",
                         r.room ? r.room : "(null)", r.member ? r.member : "(null)",
                         r.stream ? r.stream : "(null)", r.loss, r.burst, r.delayMs, r.jitterMs,
                         r.rateKbps, got, r.expected);
        CHECK_EQ(got, r.expected);
    }
}

} // namespace

int main(int argc, char **argv)
{
    PrivateXServer xserver;
    if (!xserver.start("1280x1024x24"))
        std::fprintf(stderr, "no private X server: the shared display is used\n");
    dpy = XOpenDisplay(nullptr);
    if (!dpy)
        skipTest("no X display: run under xvfb-run");
    const int failed = runCases(argc, argv,
                                {
                                    CASE(latencyReadsTheAddedDelay),
                                    CASE(skippedStampsCount),
                                    CASE(stoppedStreamIsOneFreeze),
                                    CASE(firstFrameFromAttach),
                                    CASE(loopbackCopyIsMeasured),
                                    CASE(swallowedResultNeverComes),
                                    CASE(plainConditionEntryChecksItsInput),
                                });
    if (failed)
        return failed;
    shutdownMedia();
    XCloseDisplay(dpy);
    std::printf("all instrument tests passed\n");
    return 0;
}
