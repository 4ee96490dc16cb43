#ifndef BENCH_LAUNCH_CPU_H
#define BENCH_LAUNCH_CPU_H

// CPU figures shared by the media benchmarks: our own process's, and that
// of a bare gst-launch-1.0 running the same elements (the anchor).

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace bench {

inline double selfCpuMs()
{
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// CPU (user and system) so far of the process or thread whose stat file
// (/proc/<pid>/stat, /proc/<pid>/task/<tid>/stat) is `path`, in ms; -1 if
// it cannot be read. Its name, if asked for, in *name.
inline double statCpuMs(const std::string &path, std::string *name = nullptr)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (!f)
        return -1;
    char line[1024];
    const bool read = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    // The name, field 2, is in parentheses and may hold spaces: count
    // from its closing one. utime and stime are fields 14 and 15.
    const char *open = read ? std::strchr(line, '(') : nullptr;
    const char *close = read ? std::strrchr(line, ')') : nullptr;
    if (!open || !close || close < open)
        return -1;
    unsigned long long utime = 0, stime = 0;
    if (std::sscanf(close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2)
        return -1;
    if (name)
        name->assign(open + 1, close);
    return double(utime + stime) * 1e3 / double(sysconf(_SC_CLK_TCK));
}

// CPU (user and system) of a running process so far, in ms; 0 if it cannot
// be read.
inline double processCpuMs(pid_t pid)
{
    return std::max(0.0, statCpuMs("/proc/" + std::to_string(int(pid)) + "/stat"));
}

// The CPU (user and system) of some running processes over `seconds` of
// wall time, in ms per second of it.
inline double processesCpuOver(const std::vector<pid_t> &pids, double seconds)
{
    std::vector<double> c0;
    c0.reserve(pids.size());
    for (pid_t p : pids)
        c0.push_back(processCpuMs(p));
    const auto t0 = std::chrono::steady_clock::now();
    auto elapsedMs = [&] {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
            .count();
    };
    while (elapsedMs() < seconds * 1000)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    double total = 0;
    for (size_t i = 0; i < pids.size(); ++i)
        total += processCpuMs(pids[i]) - c0[i];
    return total / (elapsedMs() / 1000);
}

// CPU of gst-launch-1.0 runs to their end of stream, in ms, each its own
// process, all started together (so that runs at a live rate take the
// time of one); exits the benchmark if any fails, since every figure after
// would be wrong.
inline std::vector<double> launchCpuMsEach(const std::vector<std::string> &pipelines)
{
    std::vector<pid_t> pids;
    for (const std::string &pipeline : pipelines) {
        const pid_t pid = fork();
        if (pid == 0) {
            const std::string cmd = "exec gst-launch-1.0 -q " + pipeline + " >/dev/null 2>&1";
            execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        pids.push_back(pid);
    }
    std::vector<double> ms;
    bool failed = false;
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        rusage usage{};
        wait4(pids[i], &status, 0, &usage);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            std::fprintf(stderr, "gst-launch-1.0 failed: %s\n", pipelines[i].c_str());
            failed = true;
        }
        ms.push_back(double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
                     double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
    }
    if (failed)
        std::exit(1);
    return ms;
}

// CPU of one gst-launch-1.0 run to its end of stream, in ms.
inline double launchCpuMs(const std::string &pipeline)
{
    return launchCpuMsEach({pipeline}).front();
}

// The elements of the engine's test picture and of its VP8 path, as a
// launch line: `frames` pictures of w x h, encoded and decoded back to BGRx.
// The counter changes every frame (timeoverlay), as the engine's does: the
// size and the count laid out anew each frame on a shaded background (the
// engine's two lines; the launch line's parser makes them one).
// `live`: at 30 frames a second, as a camera gives them, else as fast as
// the elements go.
inline std::string patternElements(int w, int h, int frames, bool live = false)
{
    const std::string size = std::to_string(w) + ",height=" + std::to_string(h);
    return "videotestsrc num-buffers=1 pattern=smpte100 ! video/x-raw,format=BGRx,width=" + size +
           " ! textoverlay valignment=top halignment=center shaded-background=true "
           "font-desc=\"Sans Bold 18\" text=\"Bench camera\" ! imagefreeze " +
           std::string(live ? "is-live=true " : "") + "num-buffers=" + std::to_string(frames) +
           " ! video/x-raw,framerate=30/1 ! timeoverlay valignment=center halignment=center "
           "draw-shadow=false draw-outline=false font-desc=\"Sans Bold 16\" "
           "shaded-background=true text=\"" +
           std::to_string(w) + "x" + std::to_string(h) +
           " 30fps\" ! "
           "textoverlay valignment=bottom halignment=position font-desc=\"Sans 24\" "
           "draw-shadow=false draw-outline=false color=0xFFFF8000 ypad=4 text=x";
}

// The engine's VP8 encoder settings (media::encoderLaunch), for the bare
// anchors of the benchmarks that cannot link the engine's insides;
// tst_engine_media checks that they are the engine's.
constexpr const char *kEngineVp8Settings =
    "deadline=1 cpu-used=8 end-usage=cbr lag-in-frames=0 error-resilient=default "
    "keyframe-max-dist=120 threads=1 undershoot=95 buffer-size=1000 buffer-initial-size=500 "
    "buffer-optimal-size=600";

// The engine's Opus encoder for the microphone (media::findAudioCodec),
// likewise.
constexpr const char *kEngineOpusEncoder = "opusenc bitrate=32000 frame-size=20";

// The engine's VP8 encoder at `bitrate` (bit/s), as a launch fragment.
inline std::string engineVp8Encoder(int bitrate)
{
    return std::string("vp8enc ") + kEngineVp8Settings +
           " target-bitrate=" + std::to_string(bitrate);
}

inline std::string vp8Elements(int w, int h, int bitrate)
{
    return "videoconvert ! videoscale ! video/x-raw,format=I420,width=" + std::to_string(w) +
           ",height=" + std::to_string(h) + " ! " + engineVp8Encoder(bitrate) +
           " ! queue max-size-buffers=4 ! vp8dec ! videoconvert ! video/x-raw,format=BGRx";
}

} // namespace bench

#endif
