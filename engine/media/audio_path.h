#ifndef STANDIN_MEDIA_AUDIO_PATH_H
#define STANDIN_MEDIA_AUDIO_PATH_H

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors.h"
#include "media.h"
#include "media/owned.h"
#include "pipeline.h"

namespace standin {
namespace media {

using standin::AudioProcessing;

struct AudioSourceSpec {
    enum Kind { Tone, Silence, Device } kind = Tone;
    double frequency = 440;
    double amplitude = 0.1; // of full scale, for Tone
    std::string device;     // for Device: a source element launch line
};

// The room's audio codec by name ("opus", "aac"), with the installed
// elements that encode and decode it.
struct AudioCodecElements {
    std::string name;    // lower case
    std::string encoder; // a launch fragment with the encoder's settings
    std::string decoder;
};
// kOk; kErrCodecUnavailable (with the reason) when the codec is unknown or
// its encoder or decoder is not installed.
Result findAudioCodec(const std::string &codec, AudioCodecElements *out, std::string *why);

// Where a path's encoded output goes besides its own sink: the receiving
// side's copy of it. Set and cleared from any thread; `deliver` runs on the
// path's streaming thread with the encoder's caps and buffer.
struct EncodedTap {
    std::mutex mutex;
    std::function<void(GstSample *)> deliver;
    // What decodes it: the stream is in the microphone's codec, whatever
    // the codec of the playout it is copied into.
    std::string decoder;
};

// The microphone path: a source, the echo canceller and the other
// processing (with the echo probe on the playout side), a level meter and
// the room's audio encoder, whose output is counted.
class AudioPath
{
public:
    // kOk; kErrCodecUnavailable for a codec without a GStreamer encoder
    // ("isac" among them); kErrMediaFailed if the path cannot run.
    // `probe` names the echo probe on the playout side (an AudioPlayout's);
    // without one the path plays silence through a probe of its own.
    static Result create(const AudioSourceSpec &source, const std::string &codec,
                         const AudioProcessing &processing, std::unique_ptr<AudioPath> *out,
                         std::string *why, const std::string &probe = std::string());
    ~AudioPath();

    // Applies the switches to the live path. The processing element reads
    // them only when it starts, so a change restarts the path briefly.
    Result setProcessing(const AudioProcessing &processing);
    // What the processing element currently holds.
    AudioProcessing processing() const;
    // The test tone's amplitude, live.
    void setAmplitude(double amplitude);

    // The newest peak level after processing, 0 to 32767 (the engine's
    // units); 0 until measured.
    int level() const { return level_.load(); }
    uint64_t levelReports() const { return reports_.load(); }
    uint64_t encodedBytes() const;
    uint64_t encodedBuffers() const;
    std::string codec() const { return codec_; }
    const std::shared_ptr<EncodedTap> &tap() const { return tap_; }
    // A second way out of the encoder, for the wire: what it encodes is
    // handed to `relay` too (null: no longer).
    void sendTo(const std::shared_ptr<EncodedTap> &relay);
    // Silence from the encoder on, the level still measuring what is heard.
    void setMuted(bool muted);

    bool failed() const { return pipeline_->failed(); }
    Pipeline &pipeline() { return *pipeline_; }

private:
    AudioPath() = default;
    void onMessage(GstMessage *message);

    std::string codec_;
    std::unique_ptr<Pipeline> pipeline_;
    GstElement *dsp_ = nullptr;
    glib::Owned<GstPad> dspSink_;
    GstElement *source_ = nullptr;
    std::shared_ptr<FlowCounter> encoded_ = std::make_shared<FlowCounter>();
    std::shared_ptr<EncodedTap> tap_ = std::make_shared<EncodedTap>();
    std::shared_ptr<EncodedTap> wire_ = std::make_shared<EncodedTap>();
    GstElement *mute_ = nullptr;
    std::atomic<int> level_{0};
    std::atomic<uint64_t> reports_{0};
};

// Converts a level in dB of full scale to the engine's units.
int levelFromDb(double db);
// The loudest channel's peak of a `level` element message, in the engine's
// units; false if the message is not one.
bool peakOfLevelMessage(GstMessage *message, int *level);

} // namespace media
} // namespace standin

#endif
