#ifndef LINE_PROCESS_H
#define LINE_PROCESS_H

#include "tied_child.h"

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "engine_check.h"
#include "listener_stubs.h"

namespace enginetest {

// A helper process of the test that reads commands on its stdin and
// prints what it sees on stdout, a line each; its lines come into `ev`. It
// dies with the test, and at the latest when this object goes.
class LineProcess
{
public:
    // Runs `path` with `args` (args[0] is its name).
    void start(const std::string &path, const std::vector<std::string> &args)
    {
        std::vector<char *> argv;
        argv.reserve(args.size() + 1);
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        int out[2];
        int in[2];
        CHECK(::pipe2(out, O_CLOEXEC) == 0 && ::pipe2(in, O_CLOEXEC) == 0);
        pid_ = forkTiedToTest();
        CHECK(pid_ >= 0);
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::dup2(in[0], 0);
            ::execv(path.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        ::close(in[0]);
        stdin_ = in[1];
        const int fd = out[0];
        reader_ = std::thread([this, fd] {
            std::string buffer;
            char chunk[512];
            ssize_t n;
            while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
                buffer.append(chunk, size_t(n));
                size_t nl;
                while ((nl = buffer.find('\n')) != std::string::npos) {
                    ev.add(buffer.substr(0, nl));
                    buffer.erase(0, nl + 1);
                }
            }
            ::close(fd);
        });
    }

    // Ends the process at once, as a crash would: its socket closes unasked.
    void kill()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            reap();
        }
    }

    // Stops it without closing anything, as a hung process would; kill()
    // still ends it.
    void freeze()
    {
        if (pid_ > 0)
            ::kill(pid_, SIGSTOP);
    }

    // Writes a line to its stdin (its commands).
    void send(const std::string &line)
    {
        const std::string text = line + "\n";
        CHECK(stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) == ssize_t(text.size()));
    }

    // Closes its stdin, which asks it to end, and waits for it to end.
    int quit()
    {
        closeStdin();
        return reap();
    }
    // The same for a process that takes its time to end (up to timeoutMs).
    int quitAfter(int timeoutMs)
    {
        closeStdin();
        return reap(timeoutMs);
    }

    ~LineProcess()
    {
        kill();
        closeStdin();
        if (reader_.joinable())
            reader_.join();
    }

    pid_t pid() const { return pid_; }

    Events ev;

private:
    void closeStdin()
    {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }

    int reap(int timeoutMs = 15000)
    {
        int status = -1;
        const pid_t pid = pid_;
        const bool ended =
            waitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeoutMs);
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        pid_ = -1;
        return ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    std::thread reader_;
};

} // namespace enginetest

#endif
