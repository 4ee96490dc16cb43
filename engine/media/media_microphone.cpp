/*
 * Opens microphones as audio paths that encode a tone, silence or a device's sound, and passes
 * changes of the audio processing switches on to them. The switches and the set of open
 * microphones share one mutex: opening copies the switches to build its path, and a Microphone
 * joins the set when constructed and leaves it when destroyed. Once its path is built, opening
 * also waits up to a second for the first measured level, so it can block its caller.
 */
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "audio_path.h"
#include "core/errors.h"
#include "core/log.h"
#include "media.h"

namespace standin {
namespace {

// How long opening waits for the first measured level, so that the first
// report after opening already tells what the microphone hears.
constexpr int kFirstLevelWaitMs = 1000;

class Microphone;

// The mutex guards both other members. The pointers in `open` are not owned; each microphone's
// destructor takes its own out.
struct Processing {
    std::mutex mutex;
    media::AudioProcessing switches;
    std::set<Microphone *> open;
};

Processing &processing()
{
    // Never deleted, so a microphone destroyed during static destruction at exit can still take
    // the lock.
    static Processing *p = new Processing;
    return *p;
}

class Microphone : public MicrophoneMedia
{
public:
    Microphone(std::unique_ptr<media::AudioPath> path, SourceFailure onFailure)
        : path_(std::move(path))
    {
        // A device unplugged or failing while open ends the microphone; its
        // owner says so (once) and closes it.
        if (onFailure)
            path_->pipeline().setErrorHandler(
                [onFailure](const std::string &why) { onFailure(why); });
        std::lock_guard<std::mutex> lock(processing().mutex);
        processing().open.insert(this);
    }
    ~Microphone() override
    {
        {
            // Taking the lock waits out a switch change that may be calling apply() on this
            // object. Once erased, it can no longer be reached from there, and path_ is destroyed
            // only after this body.
            std::lock_guard<std::mutex> lock(processing().mutex);
            processing().open.erase(this);
        }
        logLine("media: microphone closed after %llu bytes of %s",
                static_cast<unsigned long long>(path_->encodedBytes()), path_->codec().c_str());
    }

    int level() const override { return path_->level(); }
    void setLoudness(double loudness) override { path_->setAmplitude(loudness); }
    uint64_t encodedBytes() const override { return path_->encodedBytes(); }

    // Runs with the processing lock held, so it must not take that lock itself. A failure is only
    // logged: the switch keeps its new value for microphones opened later.
    void apply(const media::AudioProcessing &p)
    {
        if (path_->setProcessing(p) != kOk)
            logLine("media: the microphone's audio processing could not be changed");
    }

private:
    std::unique_ptr<media::AudioPath> path_;
};

// The microphone path from `source`, its processing switched as the engine
// options say.
Result openMicrophone(const media::AudioSourceSpec &source, const std::string &codec,
                      std::unique_ptr<MicrophoneMedia> *out, SourceFailure onFailure)
{
    media::AudioProcessing switches;
    {
        // Copied, so that the lock is not held while the path is built and its first level
        // awaited.
        std::lock_guard<std::mutex> lock(processing().mutex);
        switches = processing().switches;
    }
    std::unique_ptr<media::AudioPath> path;
    std::string why;
    Result r = media::AudioPath::create(source, codec, switches, &path, &why);
    // The test is on the error, not the codec's name, so any codec reported unavailable is retried
    // once as opus. If that fails too, its error goes on to the check below.
    if (r == kErrCodecUnavailable) {
        // The console offers "isac", which GStreamer cannot encode; rather
        // than refuse every microphone, the room's audio goes out as Opus
        // and the log says so.
        logLine("media: %s; the microphone is encoded as opus instead", why.c_str());
        r = media::AudioPath::create(source, "opus", switches, &path, &why);
    }
    // Only a device's kErrMediaFailed is translated; a codec error passes through unchanged. *out
    // is not touched on failure.
    if (r != kOk) {
        logLine("media: microphone not opened: %s", why.c_str());
        // A device that cannot be opened is told apart from a path that
        // cannot run.
        return r == kErrMediaFailed && source.kind == media::AudioSourceSpec::Device
                   ? Result(kErrDeviceUnavailable)
                   : r;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstLevelWaitMs);
    // Polls every 2 ms. Running out of time is no error: the microphone then opens with no level
    // reported yet.
    while (path->levelReports() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    logLine("media: microphone open, %s encoder, processing: echo cancellation %s, "
            "delay-agnostic %s, gain control %s, noise suppression %s, high-pass filter %s",
            path->codec().c_str(), switches.echoCancel ? "on" : "off",
            switches.delayAgnostic ? "on" : "off", switches.gainControl ? "on" : "off",
            switches.noiseSuppression ? "on" : "off", switches.highPassFilter ? "on" : "off");
    *out = std::make_unique<Microphone>(std::move(path), std::move(onFailure));
    return kOk;
}

} // namespace

Result openMicrophoneMedia(bool tone, const std::string &codec,
                           std::unique_ptr<MicrophoneMedia> *out, SourceFailure onFailure)
{
    media::AudioSourceSpec source;
    source.kind = tone ? media::AudioSourceSpec::Tone : media::AudioSourceSpec::Silence;
    return openMicrophone(source, codec, out, std::move(onFailure));
}

Result openDeviceMicrophoneMedia(const std::string &element, const std::string &codec,
                                 std::unique_ptr<MicrophoneMedia> *out, SourceFailure onFailure)
{
    media::AudioSourceSpec source;
    source.kind = media::AudioSourceSpec::Device;
    source.device = element;
    return openMicrophone(source, codec, out, std::move(onFailure));
}

void setAudioProcessingSwitch(int option, bool on)
{
    std::lock_guard<std::mutex> lock(processing().mutex);
    media::AudioProcessing &p = processing().switches;
    switch (option) {
    case orvo::lyn::eo_audio_aec_Enable:
        p.echoCancel = on;
        break;
    case orvo::lyn::eo_audio_aec_DAEcho_Enable:
        p.delayAgnostic = on;
        break;
    case orvo::lyn::eo_audio_autoGainControl_Enable:
        p.gainControl = on;
        break;
    case orvo::lyn::eo_audio_noiseSuppression_Enable:
        p.noiseSuppression = on;
        break;
    case orvo::lyn::eo_audio_highpassFilter_Enable:
        p.highPassFilter = on;
        break;
    // An unknown option changes nothing and skips the loop below.
    default:
        return;
    }
    // Each microphone is given the whole set of switches, not just the changed one. The lock still
    // held here keeps them from leaving the set during the loop.
    for (Microphone *m : processing().open)
        m->apply(p);
}

} // namespace standin
