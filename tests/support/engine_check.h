#ifndef ENGINE_CHECK_H
#define ENGINE_CHECK_H

// Minimal checks for the plain C++ engine tests: a failed check prints
// file:line and ends the process with a failure status.
//
// Kept rather than GoogleTest: each case runs in a process of its own (one
// CTest entry per CASE line, in a folder of its own), and a check fails
// from wherever it stands, a helper returning a value, a listener on an
// engine thread, a forked member, by ending that process at once, before
// the engine's state can mislead what follows. GoogleTest's fatal
// assertions only return from a void function of the test's own thread;
// its failures elsewhere let the case run on. The process's end is also
// what the sanitizers report on and what the skip code (skip.h) rides.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "skip.h"

#define CHECK(cond)                                                                                \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: CHECK failed: %s\n", __FILE__, __LINE__, #cond);          \
            std::fflush(stderr);                                                                   \
            std::_Exit(1);                                                                         \
        }                                                                                          \
    } while (0)

// A value of its own of what a check compares.
template <typename T> auto checkCopy(const T &value)
{
    return value; // an array as its first element's address, as `auto` takes it
}

// Both sides are copied: a reference into a temporary (`f().at(0)`) would
// dangle before it is compared.
#define CHECK_EQ(a, b)                                                                             \
    do {                                                                                           \
        const auto check_a_ = checkCopy(a);                                                        \
        const auto check_b_ = checkCopy(b);                                                        \
        if (!(check_a_ == check_b_)) {                                                             \
            std::ostringstream check_os_;                                                          \
            check_os_ << check_a_ << " != " << check_b_;                                           \
            std::fprintf(stderr, "%s:%d: CHECK_EQ failed: %s == %s (%s)\n", __FILE__, __LINE__,    \
                         #a, #b, check_os_.str().c_str());                                         \
            std::fflush(stderr);                                                                   \
            std::_Exit(1);                                                                         \
        }                                                                                          \
    } while (0)

// Polls `pred` until it holds or `timeoutMs` passes; returns its last value.
template <typename Pred> bool waitFor(Pred pred, int timeoutMs = 10000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

#define CHECK_WAIT(cond) CHECK(waitFor([&] { return bool(cond); }))

// One test case of an engine test executable. The executable runs the case
// named by its first argument (CTest registers one entry per case), or every
// case in order when it is given none.
struct TestCase {
    const char *name;
    std::function<void()> run;
};

// CASE(fn) or CASE(fn, args...): the case named fn, calling fn(args...).
// tests/CMakeLists.txt reads the names from these lines.
#define CASE(fn, ...)                                                                              \
    TestCase                                                                                       \
    {                                                                                              \
#fn, [&] { fn(__VA_ARGS__); }                                                              \
    }

inline int runCases(int argc, char **argv, const std::vector<TestCase> &cases)
{
    const std::string wanted = argc > 1 ? argv[1] : "";
    bool found = false;
    for (const TestCase &c : cases) {
        if (!wanted.empty() && wanted != c.name)
            continue;
        found = true;
        std::printf("-- %s\n", c.name);
        std::fflush(stdout);
        c.run();
    }
    if (!found) {
        std::fprintf(stderr, "no test case named \"%s\"\n", wanted.c_str());
        return 2;
    }
    return 0;
}

#endif
