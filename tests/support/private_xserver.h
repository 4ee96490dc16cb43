#ifndef PRIVATE_XSERVER_H
#define PRIVATE_XSERVER_H

// A virtual X server of the test's own, so that the windows of tests running
// beside it on the shared display cannot cover what this test photographs.

#include "tied_child.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

class PrivateXServer
{
public:
    // Starts Xvfb with `screen` (e.g. "1280x1024x24") and points DISPLAY at
    // it. False, with DISPLAY untouched, if that cannot be done.
    bool start(const char *screen)
    {
        if (!launch(screen))
            return false;
        setenv("DISPLAY", display_.c_str(), 1);
        return true;
    }

    // Starts Xvfb with `screen` beside the display in use, for a child
    // process given display() (a server of another depth, say).
    bool launch(const char *screen)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        // Xvfb is ended with SIGTERM, so that it removes its files.
        pid_ = forkTiedToTest(SIGTERM);
        if (pid_ < 0) {
            close(fds[0]);
            close(fds[1]);
            return false;
        }
        if (pid_ == 0) {
            close(fds[0]);
            // Not the test's output: an orphan holding it open would keep
            // the test runner waiting.
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            const std::string fd = std::to_string(fds[1]);
            execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten",
                   "tcp", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        pollfd p = {fds[0], POLLIN, 0};
        char c;
        while (poll(&p, 1, 30000) > 0 && read(fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        close(fds[0]);
        if (number.empty()) {
            stop();
            return false;
        }
        display_ = ":" + number;
        return true;
    }

    // The server's display name (":N"), once started.
    const std::string &display() const { return display_; }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // A server busy with a client that went away may not answer the
            // signal for long: after 5 s it is killed.
            bool ended = false;
            for (int i = 0; i < 500 && !ended; ++i) {
                ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
                if (!ended)
                    poll(nullptr, 0, 10);
            }
            if (!ended) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
            pid_ = -1;
        }
        display_.clear();
    }

    ~PrivateXServer() { stop(); }

private:
    pid_t pid_ = -1;
    std::string display_;
};

#endif
