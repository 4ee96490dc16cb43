#ifndef TIED_CHILD_H
#define TIED_CHILD_H

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

// fork() for helper processes of a test: the child gets `signal` when the
// test goes, however it goes (a failed check or a sanitizer's halt skips
// every destructor), and exits at once if the test went before it could ask.
inline pid_t forkTiedToTest(int signal = SIGKILL)
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, signal);
        if (::getppid() != parent)
            ::_exit(127);
    }
    return pid;
}

#endif
