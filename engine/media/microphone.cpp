/*
 * Opens microphones and playouts on GStreamer audio paths and keeps one process-wide record of
 * audio settings that both share. Setters for switches, delay offset and gain change that record
 * and push the new values to whatever is open, under one mutex; objects opened later start from
 * what the record holds. A microphone's encoded audio reaches the room through a tap handed to a
 * playout, which notes the wanted members and lets its worker thread bring the real branches in
 * line. A playout passed to a microphone must be one made here, since it is cast to the concrete
 * class unchecked.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "audio_path.h"
#include "audio_playout.h"
#include "core/errors.h"
#include "core/log.h"
#include "media.h"

namespace standin {
namespace {

// How long opening waits for the first measured level, so that the first
// report after opening already tells what the microphone hears.
constexpr int kFirstLevelWaitMs = 1000;

class Microphone;
class Playout;

// Settings and open objects, all guarded by `mutex`. The two sets hold plain pointers and own
// nothing: constructors insert and destructors erase, so a pointer found under the lock is still
// alive.
struct Processing {
    std::mutex mutex;
    media::AudioProcessing switches;
    std::set<Microphone *> open;
    double gain = 1.0;
    std::set<Playout *> playouts;
};

Processing &processing()
{
    // Allocated once and never freed, so a microphone or playout destroyed while the process exits
    // still finds a valid mutex and sets.
    static Processing *p = new Processing;
    return *p;
}

// Branches are added and removed on a thread of the playout's own: the
// room asks under the engine's lock, which GStreamer's state changes must
// not hold up. Only the newest wish per member is kept, so a member that
// opens and closes its microphone faster than that costs nothing more.
class Playout : public PlayoutMedia
{
public:
    explicit Playout(std::unique_ptr<media::AudioPlayout> p) : playout_(std::move(p))
    {
        {
            // Gain is read and the playout listed in one locked step. A concurrent setPlayoutGain
            // therefore either runs before and is read here, or runs after and finds this playout
            // in the set.
            std::lock_guard<std::mutex> lock(processing().mutex);
            playout_->setGain(processing().gain);
            processing().playouts.insert(this);
        }
        worker_ = std::thread([this] { run(); });
    }
    ~Playout() override
    {
        {
            // Leaves the set first, so that setPlayoutGain can no longer reach a playout that is
            // being torn down.
            std::lock_guard<std::mutex> lock(processing().mutex);
            processing().playouts.erase(this);
        }
        {
            // Set under the mutex the worker holds between checking stopping_ and waiting;
            // otherwise the notification could fall in that gap and join() would hang.
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        worker_.join();
    }

    // True means that the wish was noted. The branch is made later by the worker, and a failure
    // there is not reported back.
    bool addTone(const std::string &member, double frequency, double amplitude) override
    {
        Wish w;
        w.frequency = frequency;
        w.amplitude = amplitude;
        want(member, w);
        return true;
    }
    bool addRelayed(const std::string &member, const AudioRelay &relay) override
    {
        return addCopy(member, relay);
    }
    bool addCopy(const std::string &member, const std::shared_ptr<media::EncodedTap> &tap)
    {
        Wish w;
        w.tap = tap;
        want(member, w);
        return true;
    }
    // Changes the wish without raising changes_, so the branch is kept and not rebuilt. If the
    // branch is not made yet, the worker sets the amplitude from the wish once it is.
    void setToneAmplitude(const std::string &member, double amplitude) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = wanted_.find(member);
            if (it == wanted_.end())
                return;
            it->second.amplitude = amplitude;
        }
        playout_->setToneAmplitude(member, amplitude);
    }
    void setToneImpairment(const std::string &member, const media::Impairment &up,
                           const media::Impairment &down) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            const auto it = wanted_.find(member);
            // Copies carry no impairment; only tones can be sent over the impaired wire.
            if (it == wanted_.end() || it->second.tap)
                return;
            Wish &w = it->second;
            w.up = up;
            w.down = down;
            // A plain tone has no wire to impair, so the first real impairment needs a new branch.
            // Once over the wire the tone stays there, and later changes, even back to none, are
            // applied live below.
            if (!w.overWire) {
                if (up.none() && down.none())
                    return;
                // Made anew over the wire by the worker, which then applies it.
                w.overWire = true;
                // The new serial no longer matches the one the worker applied, which makes it
                // remove the old branch and add another.
                w.serial = ++changes_;
                wake_.notify_all();
                return;
            }
        }
        playout_->setImpairment(member, up, down);
    }
    void remove(const std::string &member) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // An unknown member leaves changes_ alone, so the worker is not woken for nothing.
            if (!wanted_.erase(member))
                return;
            ++changes_;
        }
        wake_.notify_all();
    }
    // Answers from the wishes, so it is true as soon as a member is added, even before its branch
    // exists.
    bool has(const std::string &member) const override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return wanted_.count(member) > 0;
    }
    void setMuted(bool muted) override { playout_->setMuted(muted); }
    int outputLevel() const override { return playout_->outputLevel(); }
    int memberLevel(const std::string &member) const override
    {
        return playout_->memberLevel(member);
    }
    uint64_t receivedBytes(const std::string &member) const override
    {
        return playout_->receivedBytes(member);
    }
    uint64_t receivedBuffers(const std::string &member) const override
    {
        return playout_->receivedBuffers(member);
    }

    void setGain(double gain) { playout_->setGain(gain); }
    const std::string &probe() const { return playout_->probe(); }

private:
    // What a member should sound like. The worker compares its serial with that of the branch it
    // made to tell whether that branch is out of date.
    struct Wish {
        double frequency = 0;
        double amplitude = 0;
        std::shared_ptr<media::EncodedTap> tap; // a copy, else a tone
        bool overWire = false;                  // a tone over an impaired wire
        media::Impairment up, down;
        uint64_t serial = 0;
    };

    // Replaces any earlier wish whole, so impairments set on the old one are gone. Several calls
    // during one worker pass leave just the last wish to be carried out.
    void want(const std::string &member, Wish w)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            w.serial = ++changes_;
            wanted_[member] = w;
        }
        wake_.notify_all();
    }

    // The worker's loop: copies the wishes under the lock, changes the branches without it, then
    // takes the lock again for late settings. For example, a tone made with serial 1 and then
    // impaired gets serial 2; the next pass finds 1 against 2, removes the branch, adds it over
    // the wire and notes 2.
    void run()
    {
        std::map<std::string, uint64_t> applied; // member -> serial of its branch
        std::unique_lock<std::mutex> lock(mutex_);
        uint64_t seen = 0;
        while (!stopping_) {
            if (changes_ == seen) {
                // Waits without a predicate because the loop checks both stopping_ and changes_
                // again after any wakeup, spurious ones included.
                wake_.wait(lock);
                continue;
            }
            // Noted before unlocking, so a change made during this pass leaves changes_ ahead of
            // seen and the loop goes round again without waiting.
            seen = changes_;
            const std::map<std::string, Wish> wanted = wanted_;
            lock.unlock();
            // Outdated branches go first, because the adding loop below skips members that still
            // have an entry in `applied`.
            for (auto it = applied.begin(); it != applied.end();) {
                const auto w = wanted.find(it->first);
                if (w == wanted.end() || w->second.serial != it->second) {
                    playout_->remove(it->first);
                    it = applied.erase(it);
                } else {
                    ++it;
                }
            }
            for (const auto &kv : wanted) {
                if (applied.count(kv.first))
                    continue;
                const Wish &w = kv.second;
                const bool added =
                    w.tap ? playout_->addCopy(kv.first, w.tap)
                          : playout_->addTone(kv.first, w.frequency, w.amplitude, w.overWire);
                // A branch that could not be made stays out of `applied`, so it is tried again on
                // the next pass, which comes only when some wish changes.
                if (added)
                    applied[kv.first] = w.serial;
            }
            lock.lock();
            // An amplitude or impairment set while its branch was being made.
            for (const auto &kv : wanted_) {
                if (kv.second.tap || !applied.count(kv.first))
                    continue;
                playout_->setToneAmplitude(kv.first, kv.second.amplitude);
                if (kv.second.overWire)
                    playout_->setImpairment(kv.first, kv.second.up, kv.second.down);
            }
        }
    }

    std::unique_ptr<media::AudioPlayout> playout_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::string, Wish> wanted_;
    // Counts changes to the wishes and also supplies their serials, so a member removed and added
    // again between two passes gets a new serial and a new branch.
    uint64_t changes_ = 0;
    bool stopping_ = false;
    std::thread worker_;
};

class Microphone : public MicrophoneMedia
{
public:
    Microphone(std::unique_ptr<media::AudioPath> path, SourceFailure onFailure)
        : path_(std::move(path))
    {
        // A device unplugged or failing while open ends the microphone; its
        // owner says so (once) and closes it.
        if (onFailure)
            path_->pipeline().setErrorHandler(std::move(onFailure));
        std::lock_guard<std::mutex> lock(processing().mutex);
        processing().open.insert(this);
    }
    // Taken off the open set before path_ is destroyed, so that a switch being changed cannot
    // reach a path that is going away.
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
    uint64_t encodedBuffers() const override { return path_->encodedBuffers(); }
    bool copyTo(PlayoutMedia &playout, const std::string &member) override
    {
        // The wish shares ownership of the tap, so the tap object lasts as long as the playout
        // wants it.
        return static_cast<Playout &>(playout).addCopy(member, path_->tap());
    }
    void sendTo(const AudioRelay &relay) override { path_->sendTo(relay); }
    void setMuted(bool muted) override { path_->setMuted(muted); }

    media::AudioProcessing applied() const { return path_->processing(); }

    void apply(const media::AudioProcessing &p)
    {
        if (path_->setProcessing(p) != kOk)
            logLine("media: the microphone's audio processing could not be changed");
    }

private:
    std::unique_ptr<media::AudioPath> path_;
};

bool isSubstitutedCodec(const std::string &codec)
{
    std::string name = codec;
    // Compares without regard to case, so "iSAC" and "ISAC" both match. Taking unsigned char keeps
    // std::tolower defined for bytes above 127.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return name == "isac";
}

// The microphone path from `source`, its processing switched as the engine
// options say.
Result openMicrophone(const media::AudioSourceSpec &source, const std::string &codec,
                      PlayoutMedia *playout, std::unique_ptr<MicrophoneMedia> *out,
                      SourceFailure onFailure)
{
    // The canceller reads what the room plays.
    const std::string probe = playout ? static_cast<Playout *>(playout)->probe() : std::string();
    media::AudioProcessing switches;
    {
        // Copied out so that the lock is not held while the path is created and the first level
        // awaited.
        std::lock_guard<std::mutex> lock(processing().mutex);
        switches = processing().switches;
    }
    std::unique_ptr<media::AudioPath> path;
    std::string why;
    // The console's default codec has no encoder here; refusing it would
    // fail every first open, so Opus goes in its place, said once per open.
    // Any other codec GStreamer cannot encode is refused with its code.
    std::string chosen = codec;
    if (isSubstitutedCodec(codec)) {
        logLine("media: no GStreamer encoder for audio codec \"%s\"; the microphone sends opus "
                "in its place",
                codec.c_str());
        chosen = "opus";
    }
    // On failure `*out` is left as it was and the reason goes to the log only.
    const Result r = media::AudioPath::create(source, chosen, switches, &path, &why, probe);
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
    // Polls every 2 ms for the first level report. Running out of time is no error: the microphone
    // opens anyway.
    while (path->levelReports() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    logLine("media: microphone open, %s encoder, processing: echo cancellation %s, "
            "delay-agnostic %s, gain control %s, noise suppression %s, high-pass filter %s, "
            "delay offset %d ms",
            path->codec().c_str(), switches.echoCancel ? "on" : "off",
            switches.delayAgnostic ? "on" : "off", switches.gainControl ? "on" : "off",
            switches.noiseSuppression ? "on" : "off", switches.highPassFilter ? "on" : "off",
            switches.delayOffsetMs);
    *out = std::make_unique<Microphone>(std::move(path), std::move(onFailure));
    return kOk;
}

} // namespace

AudioRelay makeAudioRelay()
{
    auto relay = std::make_shared<media::EncodedTap>();
    relay->decoder = "opusdec";
    return relay;
}

Result openPlayoutMedia(const std::string &sink, const std::string &codec,
                        std::unique_ptr<PlayoutMedia> *out)
{
    std::unique_ptr<media::AudioPlayout> playout;
    std::string why;
    // Only an unavailable codec gets a second try, with Opus; any other failure, or one from that
    // second try, is returned below.
    Result r = media::AudioPlayout::create(sink, codec, &playout, &why);
    // The room's members are the stand-in's own: with a room codec that
    // GStreamer cannot encode they send Opus, and the log says so.
    if (r == kErrCodecUnavailable) {
        logLine("media: %s; the members' audio is sent as opus", why.c_str());
        r = media::AudioPlayout::create(sink, "opus", &playout, &why);
    }
    if (r != kOk) {
        logLine("media: remote audio cannot be played: %s", why.c_str());
        return r;
    }
    *out = std::make_unique<Playout>(std::move(playout));
    return kOk;
}

void setPlayoutGain(double gain)
{
    std::lock_guard<std::mutex> lock(processing().mutex);
    processing().gain = gain;
    for (Playout *p : processing().playouts)
        p->setGain(gain);
}

Result openMicrophoneMedia(bool tone, const std::string &codec, PlayoutMedia *playout,
                           std::unique_ptr<MicrophoneMedia> *out, SourceFailure onFailure)
{
    media::AudioSourceSpec source;
    source.kind = tone ? media::AudioSourceSpec::Tone : media::AudioSourceSpec::Silence;
    return openMicrophone(source, codec, playout, out, std::move(onFailure));
}

Result openDeviceMicrophoneMedia(const std::string &element, const std::string &codec,
                                 PlayoutMedia *playout, std::unique_ptr<MicrophoneMedia> *out,
                                 SourceFailure onFailure)
{
    media::AudioSourceSpec source;
    source.kind = media::AudioSourceSpec::Device;
    source.device = element;
    return openMicrophone(source, codec, playout, out, std::move(onFailure));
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
    // The whole set of switches is applied again to the open microphones; an unknown option has
    // already returned without touching them.
    for (Microphone *m : processing().open)
        m->apply(p);
}

void setAudioDelayOffset(int milliseconds)
{
    std::lock_guard<std::mutex> lock(processing().mutex);
    media::AudioProcessing &p = processing().switches;
    // Negative offsets count as none: -40 is stored as 0, while 120 stays 120.
    p.delayOffsetMs = std::max(0, milliseconds);
    for (Microphone *m : processing().open)
        m->apply(p);
}

// Reports what an open microphone's path holds, not the stored switches. With several open, it is
// the one whose address sorts first. With none, `*settings` is left untouched and the result is
// false.
bool openMicrophoneProcessing(AudioProcessing *settings)
{
    std::lock_guard<std::mutex> lock(processing().mutex);
    if (processing().open.empty())
        return false;
    *settings = (*processing().open.begin())->applied();
    return true;
}

} // namespace standin
