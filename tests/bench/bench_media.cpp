// CPU of the stand-in's media through the engine's glue, against the same
// elements run by a bare gst-launch-1.0 in the same run (the anchor; the
// ratio should be close to 1):
//  - capture and encode: the test picture at 640x480, 30 fps, VP8 at
//    500 kbit/s, decoded again as the loopback copy is (per frame);
//  - the microphone: test tone, audio processing, level meter and Opus
//    (per second of sound, live);
//  - through the interface, live, in an embedded room of the default
//    scenario: the room at rest (nothing of ours published), and our camera
//    published with no view (its loopback copy encoded and decoded), over
//    the room at rest, against the same elements in a live gst-launch-1.0.
//   ./bench_media [frames] [seconds of sound] [seconds live] (0: a row left out)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine_listeners.h"
#include "launch_cpu.h"
#include "media/audio_path.h"
#include "media/pattern.h"
#include "media/runtime.h"
#include "media/video_codec.h"

using namespace standin;
using namespace standin::media;
using bench::launchCpuMs;
using bench::selfCpuMs;

namespace {

constexpr double kGoalRatio = 1.10;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string runs(const std::vector<double> &v, const char *format)
{
    std::string text;
    for (double x : v) {
        char one[32];
        std::snprintf(one, sizeof one, format, x);
        text += (text.empty() ? "" : ", ") + std::string(one);
    }
    return text;
}

// Each round's figures, their ratios, and the medians.
void report(const std::string &title, const char *unit, const std::vector<double> &glue,
            const std::vector<double> &anchor)
{
    std::vector<double> ratio;
    for (size_t i = 0; i < glue.size(); ++i)
        ratio.push_back(glue[i] / anchor[i]);
    const double middle = median(ratio);
    std::printf("%s\n", title.c_str());
    std::printf("engine glue:          %s ms CPU per %s; median %.3f\n", runs(glue, "%.3f").c_str(),
                unit, median(glue));
    std::printf("bare gst-launch-1.0:  %s ms CPU per %s (anchor); median %.3f\n",
                runs(anchor, "%.3f").c_str(), unit, median(anchor));
    std::printf("ratio:                %s; median %.3f (goal: at most %.2f) %s\n\n",
                runs(ratio, "%.3f").c_str(), middle, kGoalRatio,
                middle <= kGoalRatio ? "met" : "MISSED");
}

// The engine's way: the test picture kept up to date frame by frame, as
// the engine's source does, pushed into the codec path, decoded frames
// taken back.
double glueCpuMs(int frames)
{
    std::unique_ptr<PatternPipeline> pattern;
    std::unique_ptr<VideoCodecPath> codec;
    std::string why;
    if (PatternPipeline::create("Bench camera", 640, 480, 30, &pattern, &why,
                                PatternPipeline::OnDemand) != kOk) {
        std::fprintf(stderr, "pattern: %s\n", why.c_str());
        std::exit(1);
    }
    VideoCodecOptions o;
    o.width = 640;
    o.height = 480;
    o.fps = 30;
    o.bitrate = 500000;
    o.dropWhenBusy = false;
    if (VideoCodecPath::create(o, &codec, &why) != kOk) {
        std::fprintf(stderr, "codec: %s\n", why.c_str());
        std::exit(1);
    }
    Frame in, out;
    in.width = 640;
    in.height = 480;
    in.pixels.resize(size_t(in.width) * size_t(in.height));
    const double start = selfCpuMs();
    for (int i = 0; i < frames; ++i) {
        in.wholeChanged = i == 0;
        if (!pattern->pullInto(&in, 2000) || !codec->push(in)) {
            std::fprintf(stderr, "frame %d did not flow\n", i);
            std::exit(1);
        }
        codec->latest(&out);
    }
    while (codec->decodedFrames() < uint64_t(frames))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return selfCpuMs() - start;
}

void videoRow(int frames)
{
    glueCpuMs(30); // warm: fonts and codec libraries loaded once
    // Both sides are measured as the difference between a long and a short
    // run, so that starting, the first key frame and stopping cancel out.
    const int shortRun = 30;
    auto bare = [](int count) {
        return bench::patternElements(640, 480, count) + " ! " +
               bench::vp8Elements(640, 480, 500000) + " ! fakesink sync=false";
    };
    std::vector<double> glue, anchor;
    const int rounds = 3;
    for (int r = 0; r < rounds; ++r) {
        glue.push_back((glueCpuMs(frames) - glueCpuMs(shortRun)) / (frames - shortRun));
        anchor.push_back((launchCpuMs(bare(frames)) - launchCpuMs(bare(shortRun))) /
                         (frames - shortRun));
    }
    report("capture+encode+decode 640x480 VP8 500 kbit/s, " + std::to_string(frames) +
               " frames x " + std::to_string(rounds) + " rounds",
           "frame", glue, anchor);
}

// The engine's microphone path with its default switches, for `seconds`.
double microphoneCpuMs(int seconds)
{
    std::unique_ptr<AudioPath> path;
    std::string why;
    AudioSourceSpec tone;
    tone.kind = AudioSourceSpec::Tone;
    if (AudioPath::create(tone, "opus", AudioProcessing(), &path, &why) != kOk) {
        std::fprintf(stderr, "microphone: %s\n", why.c_str());
        std::exit(1);
    }
    const double start = selfCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = selfCpuMs() - start;
    if (path->encodedBytes() == 0 || path->levelReports() == 0) {
        std::fprintf(stderr, "microphone: nothing was encoded or measured\n");
        std::exit(1);
    }
    return used;
}

void audioRow(int seconds)
{
    microphoneCpuMs(1); // warm
    // The same elements and switches as the engine's path; 100 buffers of
    // 480 samples are one second.
    auto bare = [](int length) {
        const std::string buffers = std::to_string(100 * length);
        const std::string raw = "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";
        return "audiotestsrc is-live=true samplesperbuffer=480 wave=sine freq=440 volume=0.1 "
               "num-buffers=" +
               buffers + " ! audioconvert ! audioresample ! " + raw +
               " ! webrtcdsp probe=bench_probe echo-cancel=true delay-agnostic=false "
               "gain-control=true "
               "noise-suppression=true high-pass-filter=true ! level interval=100000000 "
               "post-messages=true ! audioconvert ! audioresample ! opusenc bitrate=32000 "
               "frame-size=20 "
               "! fakesink sync=false "
               "audiotestsrc is-live=true wave=silence samplesperbuffer=480 num-buffers=" +
               buffers + " ! " + raw +
               " ! identity ! webrtcechoprobe name=bench_probe ! fakesink sync=false";
    };
    // The bare pipeline's start and stop cancel out as a long run less a
    // one-second one; the engine's path is measured only while it runs.
    std::vector<double> glue, anchor;
    const int rounds = 3;
    for (int r = 0; r < rounds; ++r) {
        glue.push_back(microphoneCpuMs(seconds) / seconds);
        anchor.push_back((launchCpuMs(bare(seconds + 1)) - launchCpuMs(bare(1))) / seconds);
    }
    report("microphone: tone, processing, level, Opus 32 kbit/s, " + std::to_string(seconds) +
               " s x " + std::to_string(rounds) + " rounds",
           "second of sound", glue, anchor);
}

// Process CPU over `seconds` of whatever runs now, in ms per second.
double cpuMsPerSecond(double seconds)
{
    const double cpu0 = selfCpuMs();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return (selfCpuMs() - cpu0) / elapsed;
}

constexpr double kGoalIdleMsPerSecond = 5.0;

// Idle and published rows, alternating within each round so that the
// machine's other load falls on both alike.
void liveRows(double seconds, int rounds)
{
    using namespace enginetest;
    initEngine();
    Session s;
    s.join("bench-live", "bench-user");
    // The default member's microphone, camera and screen are there by then.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    CamerasType cams;
    s.video->getCameraDevice()->getLocalCameras(cams);
    CHECK(!cams.empty());
    Camera cam = cams.front();
    cam.publishedQualities.setStreamOptions(stream_main, CameraCapability(640, 480, 30), codec_vp8);
    constexpr int kFps = 30;
    const int launchFrames = int(seconds * kFps), shortRun = 30;
    auto bare = [](int count) {
        return bench::patternElements(640, 480, count, true) + " ! " +
               bench::vp8Elements(640, 480, 800000) + " ! fakesink sync=true";
    };
    std::vector<double> idle, published, anchor, ratio;
    for (int r = 0; r < rounds; ++r) {
        idle.push_back(cpuMsPerSecond(seconds));
        CHECK_EQ(s.video->publishLocalCamera(cam), 0);
        CHECK(s.videoRec.ev.waitHas("publocal 0 " + cam.id));
        std::this_thread::sleep_for(std::chrono::seconds(1)); // the first key frame passed
        const double withCamera = cpuMsPerSecond(seconds);
        CHECK_EQ(s.video->unpublishLocalCamera(), 0);
        published.push_back((withCamera - idle.back()) / kFps);
        anchor.push_back((launchCpuMs(bare(launchFrames)) - launchCpuMs(bare(shortRun))) /
                         (launchFrames - shortRun));
        ratio.push_back(published.back() / anchor.back());
        s.videoRec.ev.clear();
    }
    s.leave();
    uninitEngine();
    const double idleMedian = median(idle), ratioMedian = median(ratio);
    std::printf("embedded room at rest (default members, nothing of ours published), %.0f s x %d "
                "rounds\n",
                seconds, rounds);
    std::printf("engine:               %s ms CPU per second; median %.2f (goal: under %.0f) %s\n\n",
                runs(idle, "%.2f").c_str(), idleMedian, kGoalIdleMsPerSecond,
                idleMedian < kGoalIdleMsPerSecond ? "met" : "MISSED");
    std::printf("published camera 640x480 VP8 800 kbit/s through the interface, live, no view, "
                "over the room at rest, %.0f s x %d rounds\n",
                seconds, rounds);
    std::printf("engine:               %s ms CPU per frame\n", runs(published, "%.3f").c_str());
    std::printf("bare gst-launch-1.0:  %s ms CPU per frame (anchor, live)\n",
                runs(anchor, "%.3f").c_str());
    std::printf("ratio:                %s; median %.3f (goal: at most %.2f) %s\n\n",
                runs(ratio, "%.3f").c_str(), ratioMedian, kGoalRatio,
                ratioMedian <= kGoalRatio ? "met" : "MISSED");
}

} // namespace

int main(int argc, char **argv)
{
    // 0 frames or seconds of sound: that row is left out.
    const int frames = argc > 1 ? std::atoi(argv[1]) : 600;
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    const double live = argc > 3 ? std::max(1.0, std::atof(argv[3])) : 10;
    if (!Runtime::instance().waitReady())
        return 1;
    if (frames > 0)
        videoRow(std::max(60, frames));
    if (seconds > 0)
        audioRow(seconds);
    liveRows(live, 3);
    return 0;
}
