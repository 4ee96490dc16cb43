// The network conditions as one plain C call: a console built against the
// engine's interface alone finds it at run time and does without it where
// the engine offers none, so it carries no C++ types.

#include "control/standin_control.h"

extern "C" int lyn_standin_set_network_condition(const char *room, const char *member,
                                                 const char *stream, int up, double lossPercent,
                                                 int burst, int delayMs, int jitterMs, int rateKbps)
{
    using namespace standin;
    // The scenario file's ranges.
    if (!room || !member || !stream || !*room || !*member || !*stream ||
        !(lossPercent >= 0 && lossPercent <= 100) || burst < 1 || burst > 1000 || delayMs < 0 ||
        delayMs > 60000 || jitterMs < 0 || jitterMs > 60000 || rateKbps < 0 || rateKbps > 10000000)
        return kErrInvalidArgument;
    control::NetworkCondition c;
    c.lossPercent = lossPercent;
    c.burst = burst;
    c.delayMs = delayMs;
    c.jitterMs = jitterMs;
    c.rateKbps = rateKbps;
    return control::setNetworkCondition(room, member, stream, up != 0, c) ? 0 : kErrNotJoined;
}
