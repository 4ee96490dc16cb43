#ifndef SOUND_SERVER_H
#define SOUND_SERVER_H

// A sound server of the test's own (PulseAudio): a null sink, a source
// remapped from that sink's monitor (what is played into the sink is what
// the source records), a runtime folder of its own that this process's
// environment points to, no system or user configuration; stopped by the
// test, and tied to it so that it goes however the test goes. Beside it,
// a player that plays a tone or silence into a sink and a recorder that
// hears a source. Plain C++: the engine tests and the window tests share it.

#include "tied_child.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace soundtest {

// The devices the server starts with: their names are the ids the engine
// gives them, their descriptions the names it lists.
constexpr const char kSink[] = "lyn_test_speaker";
constexpr const char kSinkName[] = "Sound test speaker";
constexpr const char kSource[] = "lyn_test_microphone";
constexpr const char kSourceName[] = "Sound test microphone";
// The server's default sink (and its monitor the default source), silent:
// a device opened by default instead of by its name hears nothing.
constexpr const char kDefaultSink[] = "lyn_test_default";
constexpr const char kDefaultSinkName[] = "Default test speaker";

namespace detail {

inline bool executable(const char *path)
{
    return ::access(path, X_OK) == 0;
}

inline std::string readAll(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Polls `pred` every 5 ms until it holds or `timeoutMs` passes.
template <typename Pred> bool poll(Pred pred, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Ends a child: `signal`, then SIGKILL after a bound; reaped either way.
inline void end(pid_t pid, int signal = SIGTERM)
{
    if (pid <= 0)
        return;
    ::kill(pid, signal);
    auto reaped = [pid] {
        int status;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    };
    if (!poll(reaped, 5000)) {
        ::kill(pid, SIGKILL);
        poll(reaped, 5000);
    }
}

// argv for execv from strings that outlive the call.
inline std::vector<char *> argvOf(const std::vector<std::string> &args)
{
    std::vector<char *> argv;
    argv.reserve(args.size() + 1);
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

} // namespace detail

class SoundServer
{
public:
    SoundServer() = default;
    ~SoundServer() { stop(); }
    SoundServer(const SoundServer &) = delete;
    SoundServer &operator=(const SoundServer &) = delete;

    // Starts the server and points this process's sound clients at it (call
    // it before anything connects to a sound server: the engine's init, a
    // GStreamer element). False, with *why, where no server can be started.
    bool start(std::string *why)
    {
        for (const char *tool : {kServer, kControl, kPlayer, kRecorder}) {
            if (!detail::executable(tool)) {
                *why = std::string(tool) +
                       " is not installed (scripts/install-deps.sh installs PulseAudio)";
                return false;
            }
        }
        char tmpl[] = "/tmp/lyn-sound-XXXXXX";
        if (!::mkdtemp(tmpl)) {
            *why = std::string("no temporary folder: ") + std::strerror(errno);
            return false;
        }
        dir_ = tmpl;
        for (const char *sub : {"/run", "/state", "/home"})
            ::mkdir((dir_ + sub).c_str(), 0700);
        // Empty daemon configuration instead of the system's and the user's;
        // clients never start a server of their own.
        std::ofstream(dir_ + "/daemon.conf").flush();
        std::ofstream(dir_ + "/client.conf") << "autospawn = no\n";
        ::setenv("XDG_RUNTIME_DIR", (dir_ + "/run").c_str(), 1);
        ::setenv("PULSE_RUNTIME_PATH", (dir_ + "/run").c_str(), 1);
        ::setenv("PULSE_STATE_PATH", (dir_ + "/state").c_str(), 1);
        ::setenv("PULSE_CONFIG", (dir_ + "/daemon.conf").c_str(), 1);
        ::setenv("PULSE_CLIENTCONFIG", (dir_ + "/client.conf").c_str(), 1);
        ::setenv("PULSE_COOKIE", (dir_ + "/cookie").c_str(), 1);
        ::setenv("PULSE_SERVER", ("unix:" + socketPath()).c_str(), 1);

        const std::vector<std::string> args = {
            kServer,
            // No default script, in the foreground as a child of the test,
            // never leaving when idle. As root it only warns (a system-wide
            // server is not what a test wants).
            "-n", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--use-pid-file=no",
            "--realtime=no", "--high-priority=no", "--no-cpu-limit", "--log-target=stderr",
            "--log-level=info",
            std::string("--load=module-null-sink sink_name=") + kDefaultSink + " rate=48000" +
                " sink_properties='device.description=\"" + kDefaultSinkName + "\"'",
            std::string("--load=module-null-sink sink_name=") + kSink + " rate=48000" +
                " sink_properties='device.description=\"" + kSinkName + "\"'",
            std::string("--load=module-remap-source source_name=") + kSource + " master=" + kSink +
                ".monitor source_properties='device.description=\"" + kSourceName + "\"'",
            // Last: once its socket answers, the devices above exist.
            "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socketPath()};
        std::vector<char *> argv = detail::argvOf(args);
        const std::string logFile = logPath();
        const std::string home = dir_ + "/home";
        pid_ = forkTiedToTest(SIGKILL);
        if (pid_ < 0) {
            *why = std::string("fork: ") + std::strerror(errno);
            return false;
        }
        if (pid_ == 0) {
            const int fd = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::setenv("HOME", home.c_str(), 1);
            // Off every session bus (nor one started for the X display):
            // two servers there would claim one name, and the second quits.
            ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
            ::unsetenv("DISPLAY");
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        bool exited = false;
        const bool up = detail::poll(
            [&] {
                int status;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited = true;
                    return true;
                }
                return accepts();
            },
            20000);
        if (!up || exited) {
            *why = std::string(exited ? "the sound server exited"
                                      : "the sound server did not "
                                        "answer") +
                   "; its output:\n" + detail::readAll(logFile);
            if (exited)
                pid_ = -1;
            stop();
            return false;
        }
        if (control({"set-default-sink", kDefaultSink}) != 0 ||
            control({"set-default-source", std::string(kDefaultSink) + ".monitor"}) != 0) {
            *why = "the sound server's defaults could not be set; its output:\n" + log();
            stop();
            return false;
        }
        return true;
    }

    // Ends the server (SIGTERM, then SIGKILL after a bound) and removes its
    // folder. The environment keeps pointing at it: no client finds another.
    void stop()
    {
        detail::end(pid_);
        pid_ = -1;
        if (!dir_.empty()) {
            savedLog_ = detail::readAll(logPath());
            const std::string cmd = "rm -rf '" + dir_ + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
            dir_.clear();
        }
    }

    bool running() const { return pid_ > 0; }
    std::string log() const { return dir_.empty() ? savedLog_ : detail::readAll(logPath()); }

    // The server's control tool with `args`; its exit status (-1 if it did
    // not end within a bound), its standard output in *out.
    int control(const std::vector<std::string> &args, std::string *out = nullptr) const
    {
        std::vector<std::string> all = {kControl};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv = detail::argvOf(all);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        const pid_t pid = forkTiedToTest(SIGKILL);
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string text;
        int status = 0;
        bool done = false;
        detail::poll(
            [&] {
                char buf[4096];
                for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
                    text.append(buf, size_t(n));
                done = ::waitpid(pid, &status, WNOHANG) == pid;
                return done;
            },
            10000);
        ::close(fds[0]);
        if (!done) {
            detail::end(pid, SIGKILL);
            return -1;
        }
        if (out)
            *out = text;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // The names of the server's sinks or sources ("sinks", "sources"), in
    // its order.
    std::vector<std::string> names(const std::string &kind) const
    {
        std::string text;
        std::vector<std::string> out;
        if (control({"list", "short", kind}, &text) != 0)
            return out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string index, name;
            if (fields >> index >> name)
                out.push_back(name);
        }
        return out;
    }

    // The sources that process `pid` records from, by name.
    std::vector<std::string> sourcesRecordedBy(pid_t pid) const
    {
        std::vector<std::string> out;
        std::string shortList, outputs;
        if (control({"list", "short", "sources"}, &shortList) != 0 ||
            control({"list", "source-outputs"}, &outputs) != 0)
            return out;
        // "<index>\t<name>\t..." lines; then blocks of "Source: <index>"
        // and their properties.
        std::vector<std::pair<std::string, std::string>> names;
        std::istringstream in(shortList);
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::string index, name;
            if (fields >> index >> name)
                names.emplace_back(index, name);
        }
        const std::string owner = "application.process.id = \"" + std::to_string(pid) + "\"";
        size_t at = 0;
        while ((at = outputs.find("Source Output #", at)) != std::string::npos) {
            const size_t next = outputs.find("Source Output #", at + 1);
            const std::string block = outputs.substr(at, next - at);
            at = next;
            const size_t source = block.find("Source: ");
            if (block.find(owner) == std::string::npos || source == std::string::npos)
                continue;
            std::istringstream fields(block.substr(source + 8));
            std::string index;
            fields >> index;
            for (const auto &n : names) {
                if (n.first == index)
                    out.push_back(n.second);
            }
        }
        return out;
    }

    // Loads a module; its index, or -1.
    int load(const std::vector<std::string> &moduleAndArgs) const
    {
        std::vector<std::string> args = {"load-module"};
        args.insert(args.end(), moduleAndArgs.begin(), moduleAndArgs.end());
        std::string text;
        if (control(args, &text) != 0)
            return -1;
        return std::atoi(text.c_str());
    }
    // A null sink named `name`, listed as `description`; its module's index.
    int loadSink(const std::string &name, const std::string &description) const
    {
        return load({"module-null-sink", "sink_name=" + name, "rate=48000",
                     "sink_properties='device.description=\"" + description + "\"'"});
    }
    bool unload(int module) const
    {
        return module >= 0 && control({"unload-module", std::to_string(module)}) == 0;
    }
    // The index of the module that made the source `name` (-1 if none).
    int moduleOfSource(const std::string &name) const
    {
        std::string text;
        if (control({"list", "short", "modules"}, &text) != 0)
            return -1;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.find("source_name=" + name + " ") != std::string::npos ||
                line.find("sink_name=" + name + " ") != std::string::npos)
                return std::atoi(line.c_str());
        }
        return -1;
    }

private:
    static constexpr const char *kServer = "/usr/bin/pulseaudio";
    static constexpr const char *kControl = "/usr/bin/pactl";
    static constexpr const char *kPlayer = "/usr/bin/pacat";
    static constexpr const char *kRecorder = "/usr/bin/parec";

    std::string socketPath() const { return dir_ + "/run/native"; }
    std::string logPath() const { return dir_ + "/server.log"; }

    bool accepts() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath().c_str());
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        ::close(fd);
        return ok;
    }

    std::string dir_;
    std::string savedLog_;
    pid_t pid_ = -1;
};

// Plays into a sink of the server, until stopped: a 440 Hz tone at half of
// full scale, or digital silence. Two children: one writes the sound (a
// second of it, over and over), the server's player plays what it reads.
class SinkPlayer
{
public:
    enum Sound { Tone, Silence };
    SinkPlayer() = default;
    ~SinkPlayer() { stop(); }
    SinkPlayer(const SinkPlayer &) = delete;
    SinkPlayer &operator=(const SinkPlayer &) = delete;

    bool play(const std::string &sink, Sound sound)
    {
        stop();
        // Made before forking: the writer only calls write().
        std::vector<int16_t> second(kRate);
        if (sound == Tone) {
            for (int i = 0; i < kRate; ++i)
                second[size_t(i)] = int16_t(16384 * std::sin(2 * M_PI * 440 * i / kRate));
        }
        const std::vector<std::string> args = {
            "/usr/bin/pacat", "--playback",        "--device=" + sink,
            "--raw",          "--format=s16le",    "--rate=" + std::to_string(kRate),
            "--channels=1",   "--latency-msec=50", "--client-name=lyn-test-player"};
        std::vector<char *> argv = detail::argvOf(args);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        player_ = forkTiedToTest(SIGKILL);
        if (player_ == 0) {
            ::dup2(fds[0], 0);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        writer_ = forkTiedToTest(SIGKILL);
        if (writer_ == 0) {
            ::close(fds[0]); // so that a player gone is a write that fails
            const char *data = reinterpret_cast<const char *>(second.data());
            const size_t size = second.size() * sizeof(int16_t);
            for (;;) {
                for (size_t done = 0; done < size;) {
                    const ssize_t n = ::write(fds[1], data + done, size - done);
                    if (n <= 0)
                        ::_exit(0); // the player is gone
                    done += size_t(n);
                }
            }
        }
        ::close(fds[0]);
        ::close(fds[1]);
        return player_ > 0 && writer_ > 0;
    }

    void stop()
    {
        detail::end(writer_, SIGKILL);
        detail::end(player_);
        writer_ = player_ = -1;
    }

private:
    static constexpr int kRate = 48000;
    pid_t player_ = -1;
    pid_t writer_ = -1;
};

// Hears a source of the server (a sink's monitor: "<sink>.monitor") with
// the server's recorder, 16 kHz mono. Non-blocking: each question reads
// what has arrived since the last.
class SourceRecorder
{
public:
    SourceRecorder() = default;
    ~SourceRecorder() { stop(); }
    SourceRecorder(const SourceRecorder &) = delete;
    SourceRecorder &operator=(const SourceRecorder &) = delete;

    bool start(const std::string &source)
    {
        stop();
        const std::vector<std::string> args = {"/usr/bin/parec",
                                               "--device=" + source,
                                               "--raw",
                                               "--format=s16le",
                                               "--rate=" + std::to_string(kRate),
                                               "--channels=1",
                                               "--latency-msec=50",
                                               "--client-name=lyn-test-recorder"};
        std::vector<char *> argv = detail::argvOf(args);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return false;
        pid_ = forkTiedToTest(SIGKILL);
        if (pid_ == 0) {
            ::dup2(fds[1], 1);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        fd_ = fds[0];
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
        mark();
        return pid_ > 0;
    }

    void stop()
    {
        detail::end(pid_);
        pid_ = -1;
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

    // From now on: what the questions below are about.
    void mark()
    {
        read();
        peak_ = 0;
        heard_ = 0;
        zeroRun_ = 0;
        soundRun_ = 0;
    }
    // The loudest sample since the mark (0 … 32768).
    int peak()
    {
        read();
        return peak_;
    }
    // Milliseconds heard since the mark; of them, the newest that were all
    // digital silence, and the newest that had sound without a gap (a
    // sink that runs dry plays gaps of silence).
    int heardMs()
    {
        read();
        return int(heard_ * 1000 / kRate);
    }
    int silentMs()
    {
        read();
        return int(zeroRun_ * 1000 / kRate);
    }
    int soundMs()
    {
        read();
        return int(soundRun_ * 1000 / kRate);
    }
    // What was heard since the mark: two seconds of sound without a gap,
    // peaking above `minPeak` (a playout that runs dry plays a moment, then
    // gaps); or half a second of nothing but digital silence, once what was
    // played before has passed.
    bool hearsSound(int minPeak) { return soundMs() >= 2000 && peak() > minPeak; }
    bool hearsSilence() { return silentMs() >= 500; }
    bool running() const { return pid_ > 0; }

private:
    static constexpr int kRate = 16000;
    // 20 ms of zeros: longer than any a tone has.
    static constexpr uint64_t kGap = kRate / 50;

    void read()
    {
        if (fd_ < 0)
            return;
        char buf[8192];
        for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) > 0;) {
            pending_.append(buf, size_t(n));
            const size_t whole = pending_.size() / 2 * 2;
            for (size_t i = 0; i < whole; i += 2) {
                int16_t s;
                std::memcpy(&s, pending_.data() + i, 2);
                const int magnitude = std::abs(int(s));
                peak_ = std::max(peak_, magnitude);
                if (magnitude != 0) {
                    zeroRun_ = 0;
                    ++soundRun_;
                } else if (++zeroRun_ >= kGap) {
                    soundRun_ = 0;
                } else if (soundRun_ > 0) {
                    ++soundRun_;
                }
                ++heard_;
            }
            pending_.erase(0, whole);
        }
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    std::string pending_;
    int peak_ = 0;
    uint64_t heard_ = 0;
    uint64_t zeroRun_ = 0;
    uint64_t soundRun_ = 0;
};

} // namespace soundtest

#endif
