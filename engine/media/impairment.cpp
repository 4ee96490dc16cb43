/*
 * Puts impairment settings into words, and decides packet by packet which are lost, using a
 * two-state chain whose state carries over from one drop() call to the next.
 */
#include "impairment.h"

#include <algorithm>
#include <cstdio>

namespace standin {
namespace media {

std::string Impairment::describe() const
{
    if (none())
        return "none";
    std::string out;
    char part[96];
    auto add = [&](const char *text) {
        if (!out.empty())
            out += ", ";
        out += text;
    };
    if (lossPercent > 0) {
        std::snprintf(part, sizeof part, "loss %g%%", lossPercent);
        add(part);
        if (burst > 1) {
            std::snprintf(part, sizeof part, " in bursts of %d", burst);
            // Appended without add(), since it continues the loss part and takes no comma.
            out += part;
        }
    }
    if (delayMs > 0 || jitterMs > 0) {
        std::snprintf(part, sizeof part, "delay %d ms ± %d", delayMs, jitterMs);
        add(part);
    }
    if (rateKbps > 0) {
        std::snprintf(part, sizeof part, "at most %d kbit/s", rateKbps);
        add(part);
    }
    return out;
}

void LossModel::set(double lossPercent, int burst)
{
    // For 10% in bursts of 3, leave_ is 1/3 and enter_ is 0.1 / 3 / 0.9, about 0.037; 0.037 /
    // (0.037 + 0.333) gives back the 10%.
    const double loss = std::min(1.0, std::max(0.0, lossPercent / 100));
    const double length = std::max(1, burst);
    leave_ = 1 / length;
    // In the long run the chain loses enter / (enter + leave) of the packets.
    enter_ = loss >= 1 ? 1 : loss * leave_ / (1 - loss);
    // Otherwise a burst under way would go on dropping packets after loss was switched off.
    if (loss <= 0)
        losing_ = false;
}

bool LossModel::drop()
{
    std::uniform_real_distribution<double> uniform(0, 1);
    if (losing_)
        losing_ = enter_ >= 1 || uniform(random_) >= leave_;
    else
        losing_ = enter_ > 0 && uniform(random_) < enter_;
    return losing_;
}

} // namespace media
} // namespace standin
