#ifndef STANDIN_MEDIA_IMPAIRMENT_H
#define STANDIN_MEDIA_IMPAIRMENT_H

// What a bad network does to the packets of one direction of one stream,
// made to happen on demand: loss, alone or in bursts, added delay with
// jitter, and a rate cap.

#include <cstdint>
#include <random>
#include <string>

namespace standin {
namespace media {

struct Impairment {
    double lossPercent = 0; // of the packets, 0 to 100
    int burst = 1;          // mean length of a loss, in packets (1: each alone)
    int delayMs = 0;        // added to every packet
    int jitterMs = 0;       // the delay varies by up to this much either way
    int rateKbps = 0;       // at most this many kilobits a second; 0: no cap
    bool none() const { return lossPercent <= 0 && delayMs <= 0 && jitterMs <= 0 && rateKbps <= 0; }
    bool operator==(const Impairment &o) const
    {
        return lossPercent == o.lossPercent && burst == o.burst && delayMs == o.delayMs &&
               jitterMs == o.jitterMs && rateKbps == o.rateKbps;
    }
    bool operator!=(const Impairment &o) const { return !(*this == o); }
    // "loss 10% in bursts of 3, delay 200 ms ± 20, at most 300 kbit/s", or "none".
    std::string describe() const;
};

// Loss in bursts as a two-state chain: a lost packet starts a burst, which
// ends after each packet with probability 1/burst, so bursts are `burst`
// packets long on average and `lossPercent` of all packets are lost.
class LossModel
{
public:
    explicit LossModel(uint32_t seed = 1) : random_(seed) {}
    void set(double lossPercent, int burst);
    // Whether the next packet is lost.
    bool drop();

private:
    std::minstd_rand random_;
    double enter_ = 0; // from delivering to losing, per packet
    double leave_ = 1; // from losing to delivering, per packet
    bool losing_ = false;
};

} // namespace media
} // namespace standin

#endif
