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

struct Processing {
    std::mutex mutex;
    media::AudioProcessing switches;
    std::set<Microphone *> open;
};

Processing &processing()
{
    static Processing *p = new Processing;
    return *p;
}

class Microphone : public MicrophoneMedia
{
public:
    explicit Microphone(std::unique_ptr<media::AudioPath> path) : path_(std::move(path))
    {
        std::lock_guard<std::mutex> lock(processing().mutex);
        processing().open.insert(this);
    }
    ~Microphone() override
    {
        {
            std::lock_guard<std::mutex> lock(processing().mutex);
            processing().open.erase(this);
        }
        logLine("media: microphone closed after %llu bytes of %s",
                static_cast<unsigned long long>(path_->encodedBytes()), path_->codec().c_str());
    }

    int level() const override { return path_->level(); }
    void setLoudness(double loudness) override { path_->setAmplitude(loudness); }
    uint64_t encodedBytes() const override { return path_->encodedBytes(); }

    void apply(const media::AudioProcessing &p)
    {
        if (path_->setProcessing(p) != kOk)
            logLine("media: the microphone's audio processing could not be changed");
    }

private:
    std::unique_ptr<media::AudioPath> path_;
};

} // namespace

Result openMicrophoneMedia(bool tone, const std::string &codec,
                           std::unique_ptr<MicrophoneMedia> *out)
{
    media::AudioSourceSpec source;
    source.kind = tone ? media::AudioSourceSpec::Tone : media::AudioSourceSpec::Silence;
    media::AudioProcessing switches;
    {
        std::lock_guard<std::mutex> lock(processing().mutex);
        switches = processing().switches;
    }
    std::unique_ptr<media::AudioPath> path;
    std::string why;
    Result r = media::AudioPath::create(source, codec, switches, &path, &why);
    if (r == kErrCodecUnavailable) {
        // The console offers "isac", which GStreamer cannot encode; rather
        // than refuse every microphone, the room's audio goes out as Opus
        // and the log says so.
        logLine("media: %s; the microphone is encoded as opus instead", why.c_str());
        r = media::AudioPath::create(source, "opus", switches, &path, &why);
    }
    if (r != kOk) {
        logLine("media: microphone not opened: %s", why.c_str());
        return r;
    }
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstLevelWaitMs);
    while (path->levelReports() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    logLine("media: microphone open, %s encoder, processing: echo cancellation %s, "
            "delay-agnostic %s, gain control %s, noise suppression %s, high-pass filter %s",
            path->codec().c_str(), switches.echoCancel ? "on" : "off",
            switches.delayAgnostic ? "on" : "off", switches.gainControl ? "on" : "off",
            switches.noiseSuppression ? "on" : "off", switches.highPassFilter ? "on" : "off");
    *out = std::make_unique<Microphone>(std::move(path));
    return kOk;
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
    default:
        return;
    }
    for (Microphone *m : processing().open)
        m->apply(p);
}

} // namespace standin
