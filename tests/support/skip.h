#ifndef SKIP_H
#define SKIP_H

// A test that cannot run its case here (no display, no network of its own,
// no server) ends with CTest's skip code, saying why: it is counted as
// skipped, never as passed. Every test is registered with SKIP_RETURN_CODE 77.

#include <cstdio>
#include <cstdlib>
#include <string>

constexpr int kSkipReturnCode = 77;

[[noreturn]] inline void skipTest(const std::string &why)
{
    std::fflush(stdout);
    std::fprintf(stderr, "cannot run here: %s\n", why.c_str());
    std::fflush(stderr);
    std::_Exit(kSkipReturnCode);
}

#endif
