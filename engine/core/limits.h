#ifndef STANDIN_CORE_LIMITS_H
#define STANDIN_CORE_LIMITS_H

#include "api.h"

namespace standin {

// What a stream can be. Every size and rate that reaches the engine (a call,
// a member, a scenario) is brought within these before it is used.
struct StreamLimits {
    uint32 minSide = 16;
    uint32 maxWidth = 3840;
    uint32 maxHeight = 2160;
    uint32 minFps = 1;
    uint32 maxFps = 60;
    uint32 defaultFps = 15; // for a rate of 0
    int minBitrate = 1000;
};
constexpr StreamLimits kLimits{};

} // namespace standin

#endif
