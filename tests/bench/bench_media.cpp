// CPU per frame of capture and encode (640x480, 30 fps, VP8 at 500 kbit/s,
// decoded again as the loopback copy is) through the engine's media glue,
// against the same elements run by a bare gst-launch-1.0 in the same run.
//   ./bench_media [frames]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>

#include "media/pattern.h"
#include "media/runtime.h"
#include "media/video_codec.h"

using namespace standin;
using namespace standin::media;

namespace {

const char *kOverlays = "textoverlay valignment=top halignment=center shaded-background=true "
                        "font-desc=\"Sans Bold 18\" text=\"Bench camera\" ! "
                        // The counter changes every frame, as the time does.
                        "timeoverlay valignment=center halignment=center shaded-background=true "
                        "font-desc=\"Sans Bold 16\" text=\"640x480 30fps\" ! "
                        "textoverlay valignment=bottom halignment=position font-desc=\"Sans 24\" "
                        "color=0xFFFF8000 ypad=4 text=\"x\"";
const char *kVp8 = "vp8enc deadline=1 cpu-used=8 end-usage=cbr lag-in-frames=0 "
                   "error-resilient=default keyframe-max-dist=120 threads=2 undershoot=95 "
                   "buffer-size=1000 buffer-initial-size=500 buffer-optimal-size=600 "
                   "target-bitrate=500000";

double selfCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// CPU of one gst-launch-1.0 run, in ms.
double launchCpuMs(const std::string &pipeline)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string cmd = "exec gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1";
        execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "gst-launch-1.0 failed: %s\n", pipeline.c_str());
        std::exit(1);
    }
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// The engine's way: the test picture pulled frame by frame, pushed into the
// codec path, decoded frames taken back.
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
    const double start = selfCpuMs();
    for (int i = 0; i < frames; ++i) {
        if (!pattern->pull(&in, 2000) || !codec->push(in)) {
            std::fprintf(stderr, "frame %d did not flow\n", i);
            std::exit(1);
        }
        codec->latest(&out);
    }
    while (codec->decodedFrames() < uint64_t(frames))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return selfCpuMs() - start;
}

} // namespace

int main(int argc, char **argv)
{
    const int frames = argc > 1 ? std::max(30, std::atoi(argv[1])) : 600;
    if (!Runtime::instance().waitReady())
        return 1;
    glueCpuMs(30); // warm: fonts and codec libraries loaded once

    // Both sides are measured as the difference between a long and a short
    // run, so that starting, the first key frame and stopping cancel out.
    const int shortRun = 30;
    auto bare = [](int count) {
        return "videotestsrc is-live=false pattern=smpte100 num-buffers=" + std::to_string(count) +
               " ! video/x-raw,format=BGRx,width=640,height=480,framerate=30/1 ! " + kOverlays +
               " ! videoconvert ! video/x-raw,format=I420 ! " + kVp8 +
               " ! queue ! vp8dec ! videoconvert ! video/x-raw,format=BGRx ! fakesink sync=false";
    };
    double glue = 0, anchor = 0;
    const int rounds = 3;
    for (int r = 0; r < rounds; ++r) {
        glue += glueCpuMs(frames) - glueCpuMs(shortRun);
        anchor += launchCpuMs(bare(frames)) - launchCpuMs(bare(shortRun));
    }
    glue /= rounds * (frames - shortRun);
    anchor /= rounds * (frames - shortRun);
    const double ratio = glue / anchor;
    std::printf("capture+encode+decode 640x480 VP8 500 kbit/s, %d frames x %d rounds\n", frames,
                rounds);
    std::printf("engine glue:          %.3f ms CPU per frame\n", glue);
    std::printf("bare gst-launch-1.0:  %.3f ms CPU per frame (anchor)\n", anchor);
    std::printf("ratio:                %.3f (goal: at most 1.10) %s\n", ratio,
                ratio <= 1.10 ? "met" : "MISSED");
    return 0;
}
