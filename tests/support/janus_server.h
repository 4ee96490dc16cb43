#ifndef JANUS_SERVER_H
#define JANUS_SERVER_H

// A Janus server of the test's own: configuration written into a fresh
// temporary folder (the VideoRoom plugin and the WebSocket transport only,
// bound to 127.0.0.1 on a free port; no admin API, no event handlers, no
// STUN or TURN, no IPv6), started, waited for, and stopped by the test.

#include "tied_child.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine_check.h"

namespace enginetest {

// A port on 127.0.0.1 that was free a moment ago.
inline int freeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    CHECK(fd >= 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    CHECK(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0);
    socklen_t len = sizeof a;
    CHECK(::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0);
    ::close(fd);
    return ntohs(a.sin_port);
}

inline bool portOpen(const std::string &address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    CHECK(inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1);
    a.sin_port = htons(uint16_t(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

inline std::string janusExecutable()
{
    for (const char *p : {"/usr/bin/janus", "/usr/local/bin/janus"}) {
        if (::access(p, X_OK) == 0)
            return p;
    }
    return std::string();
}

class JanusServer
{
public:
    struct Options {
        int sessionTimeoutS = 60;
        std::string apiSecret;   // empty: none
        std::string tokenSecret; // empty: no token authentication
        // Where it listens and gathers ICE candidates: an address of the
        // test's own network (see private_network.h), or loopback for
        // signalling alone (Janus gathers no candidates on loopback).
        std::string address = "127.0.0.1";
        // 0: a free one; a server started again where one was takes its port.
        int port = 0;
    };

    JanusServer() = default;
    explicit JanusServer(const Options &o) : options_(o) {}
    ~JanusServer() { stop(); }
    JanusServer(const JanusServer &) = delete;
    JanusServer &operator=(const JanusServer &) = delete;

    // Starts the server and waits (bounded) until its WebSocket port
    // accepts. A machine without Janus fails the test: install-deps.sh
    // installs it.
    void start()
    {
        const std::string exe = janusExecutable();
        if (exe.empty()) {
            std::fprintf(stderr, "Janus is not installed (scripts/install-deps.sh installs it)\n");
            CHECK(!exe.empty());
        }
        // A port can be taken between choosing and binding: a few tries.
        for (int attempt = 0; attempt < 3; ++attempt) {
            if (launch(exe))
                return;
            stop();
        }
        std::fprintf(stderr, "Janus did not start; its output:\n%s\n", output().c_str());
        CHECK(!"Janus started");
    }

    // Ends the server: SIGTERM, then SIGKILL after a bound. The folder goes.
    void stop()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGCONT);
            ::kill(pid_, SIGTERM);
            if (!reap(5000)) {
                ::kill(pid_, SIGKILL);
                reap(5000);
            }
            pid_ = -1;
        }
        if (!dir_.empty()) {
            savedOutput_ = readAll(dir_ + "/janus.log");
            const std::string cmd = "rm -rf '" + dir_ + "'";
            if (std::system(cmd.c_str()) != 0)
                std::fprintf(stderr, "could not remove %s\n", dir_.c_str());
            dir_.clear();
        }
    }

    // Stops it answering without closing anything, as a hung server would;
    // stop() and kill() end it all the same.
    void freeze()
    {
        if (pid_ > 0)
            ::kill(pid_, SIGSTOP);
    }

    // Ends it at once, as a crash would.
    void kill()
    {
        if (pid_ > 0) {
            savedOutput_ = output();
            ::kill(pid_, SIGKILL);
            reap(5000);
            pid_ = -1;
        }
    }

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    std::string url() const
    {
        return "ws://" + options_.address + ":" + std::to_string(port_) + "/";
    }
    std::string output() const
    {
        return dir_.empty() ? savedOutput_ : readAll(dir_ + "/janus.log");
    }
    bool running() const { return pid_ > 0; }

    // Whether the server has ended by a signal nobody sent it: a crash of
    // its own. The exit is reaped, so stop() has nothing left to end.
    bool crashed()
    {
        int status = 0;
        if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) != pid_)
            return false;
        savedOutput_ = output();
        pid_ = -1;
        return WIFSIGNALED(status);
    }

private:
    static std::string readAll(const std::string &path)
    {
        std::ifstream in(path);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static void write(const std::string &path, const std::string &text)
    {
        std::ofstream out(path, std::ios::trunc);
        out << text;
        CHECK(out.good());
    }

    bool reap(int timeoutMs)
    {
        return waitFor(
            [this] {
                int status;
                const pid_t r = ::waitpid(pid_, &status, WNOHANG);
                return r == pid_ || (r < 0 && errno == ECHILD);
            },
            timeoutMs);
    }

    bool launch(const std::string &exe)
    {
        char tmpl[] = "/tmp/lyn-janus-XXXXXX";
        CHECK(::mkdtemp(tmpl));
        dir_ = tmpl;
        for (const char *sub : {"/plugins", "/transports", "/events", "/loggers"})
            CHECK(::mkdir((dir_ + sub).c_str(), 0700) == 0);
        // Only what the test uses is loaded: a folder of its own for each kind.
        const std::string lib = "/usr/lib/x86_64-linux-gnu/janus";
        CHECK(::symlink((lib + "/plugins/libjanus_videoroom.so").c_str(),
                        (dir_ + "/plugins/libjanus_videoroom.so").c_str()) == 0);
        CHECK(::symlink((lib + "/transports/libjanus_websockets.so").c_str(),
                        (dir_ + "/transports/libjanus_websockets.so").c_str()) == 0);
        port_ = options_.port > 0 ? options_.port : freeLoopbackPort();
        std::ostringstream core;
        core << "general: {\n"
             << "  configs_folder = \"" << dir_ << "\"\n"
             << "  plugins_folder = \"" << dir_ << "/plugins\"\n"
             << "  transports_folder = \"" << dir_ << "/transports\"\n"
             << "  events_folder = \"" << dir_ << "/events\"\n"
             << "  loggers_folder = \"" << dir_ << "/loggers\"\n"
             << "  debug_level = 4\n"
             << "  interface = \"" << options_.address << "\"\n"
             << "  session_timeout = " << options_.sessionTimeoutS << "\n";
        if (!options_.apiSecret.empty())
            core << "  api_secret = \"" << options_.apiSecret << "\"\n";
        if (!options_.tokenSecret.empty())
            core << "  token_auth = true\n  token_auth_secret = \"" << options_.tokenSecret
                 << "\"\n";
        core << "}\n"
             << "media: {\n  ipv6 = false\n}\n"
             << "nat: {\n  ice_enforce_list = \"" << options_.address
             << "\"\n  ice_tcp = false\n}\n"
             << "events: {\n  broadcast = false\n}\n";
        write(dir_ + "/janus.jcfg", core.str());
        std::ostringstream ws;
        ws << "general: {\n  json = \"plain\"\n  ws = true\n  ws_port = " << port_
           << "\n  ws_ip = \"" << options_.address << "\"\n  wss = false\n}\n"
           << "admin: {\n  admin_ws = false\n  admin_wss = false\n}\n";
        write(dir_ + "/janus.transport.websockets.jcfg", ws.str());
        write(dir_ + "/janus.plugin.videoroom.jcfg", "general: {\n}\n");

        const std::string log = dir_ + "/janus.log";
        const std::string config = dir_ + "/janus.jcfg";
        pid_ = forkTiedToTest();
        CHECK(pid_ >= 0);
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                ::dup2(fd, 1);
                ::dup2(fd, 2);
            }
            ::execl(exe.c_str(), exe.c_str(), "-C", config.c_str(), "-F", dir_.c_str(), "-o",
                    static_cast<char *>(nullptr));
            ::_exit(127);
        }
        const int port = port_;
        const std::string address = options_.address;
        const pid_t pid = pid_;
        bool exited = false;
        const bool up = waitFor(
            [&] {
                int status;
                if (::waitpid(pid, &status, WNOHANG) == pid) {
                    exited = true;
                    return true;
                }
                return portOpen(address, port);
            },
            15000);
        if (exited) {
            savedOutput_ = readAll(log);
            pid_ = -1;
            return false;
        }
        return up;
    }

    Options options_;
    std::string dir_;
    std::string savedOutput_;
    int port_ = 0;
    pid_t pid_ = -1;
};

} // namespace enginetest

#endif
