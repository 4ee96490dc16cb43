#ifndef STANDIN_MEDIA_AUDIO_PLAYOUT_H
#define STANDIN_MEDIA_AUDIO_PLAYOUT_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "audio_path.h"
#include "core/errors.h"
#include "impairment.h"
#include "pipeline.h"

namespace standin {
namespace media {

// What a room plays: every remote member's audio decoded, mixed, scaled by
// the playout gain, measured, passed through the echo probe that the
// microphone's canceller reads, and played to the speaker.
class AudioPlayout
{
public:
    // `sink`: the speaker's sink element as a launch fragment ("fakesink"
    // for the silent speaker); `codec`: what remote members send.
    static Result create(const std::string &sink, const std::string &codec,
                         std::unique_ptr<AudioPlayout> *out, std::string *why);
    ~AudioPlayout();

    // A member sending a test tone, encoded and decoded on its way here;
    // `overWire`: its packets cross an RTP wire with an impairment each way
    // (setImpairment) between the two, where the codec has a payloader.
    bool addTone(const std::string &member, double frequency, double amplitude,
                 bool overWire = false);
    // What the network does to a tone added over the wire, as sent and as
    // received; nothing for any other branch.
    void setImpairment(const std::string &member, const Impairment &up, const Impairment &down);
    void setToneAmplitude(const std::string &member, double amplitude);
    // A member sending a copy of `tap`'s encoded stream (the loopback
    // member's copy of our own microphone).
    bool addCopy(const std::string &member, const std::shared_ptr<EncodedTap> &tap);
    void remove(const std::string &member);
    bool has(const std::string &member) const;

    void setGain(double gain);
    void setMuted(bool muted);

    // Peak levels in the engine's units (0 to 32767), measured from what is
    // played and from each member's decoded audio; 0 until measured.
    int outputLevel() const { return output_.load(); }
    int memberLevel(const std::string &member) const;
    uint64_t outputReports() const { return outputReports_.load(); }
    uint64_t memberReports(const std::string &member) const;
    // Encoded bytes that reached a member's decoder.
    uint64_t receivedBytes(const std::string &member) const
    {
        return received(member, &FlowCounter::bytes);
    }
    uint64_t receivedBuffers(const std::string &member) const
    {
        return received(member, &FlowCounter::buffers);
    }

    const std::string &probe() const { return probe_; }
    std::string codec() const { return codec_.name; }
    bool failed() const { return pipeline_->failed(); }
    Pipeline &pipeline() { return *pipeline_; }

    struct Branch;

private:
    AudioPlayout() = default;
    bool addBranch(const std::string &member, const std::string &description,
                   const std::shared_ptr<EncodedTap> &tap);
    void onMessage(GstMessage *message);
    std::shared_ptr<FlowCounter> counterOf(const std::string &member) const;
    uint64_t received(const std::string &member, uint64_t FlowCounter::*field) const;

    AudioCodecElements codec_;
    std::string probe_;
    std::unique_ptr<Pipeline> pipeline_;
    GstElement *mixer_ = nullptr;
    GstElement *volume_ = nullptr;
    std::atomic<int> output_{0};
    std::atomic<uint64_t> outputReports_{0};
    mutable std::mutex mutex_; // the branches
    std::map<std::string, std::shared_ptr<Branch>> branches_;
    unsigned next_ = 0;
};

} // namespace media
} // namespace standin

#endif
