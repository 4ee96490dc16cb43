#include "audio_playout.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <gst/app/gstappsrc.h>

#include "media/owned.h"
#include "netsim.h"
#include "runtime.h"

namespace standin {
namespace media {

namespace {

const char *kRawAudio = "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";
const char *kMeterSettings = "interval=100000000 post-messages=true";
// Ends every branch: the buffering that lets the mixer's latency be set
// (live sources allow none of their own); well above that latency, so that
// only a branch the mixer has stopped taking from drops its oldest audio.
const char *kBranchEnd = " ! queue max-size-buffers=0 max-size-bytes=0 max-size-time=1000000000 "
                         "leaky=downstream";

std::atomic<unsigned> playoutCounter{0};

double clampAmplitude(double a)
{
    return std::min(1.0, std::max(0.0, a));
}

} // namespace

struct AudioPlayout::Branch {
    std::string meter;         // the name of its level element
    GstElement *bin = nullptr; // the pipeline's
    glib::Owned<GstPad> mixerPad;
    glib::Owned<GstElement> source; // the tone, or the copy's appsrc
    std::shared_ptr<EncodedTap> tap;
    std::shared_ptr<FlowCounter> received = std::make_shared<FlowCounter>();
    std::atomic<int> level{0};
    std::atomic<uint64_t> reports{0};
};

Result AudioPlayout::create(const std::string &sink, const std::string &codec,
                            std::unique_ptr<AudioPlayout> *out, std::string *why)
{
    if (!Runtime::instance().waitReady()) {
        *why = "GStreamer is not available";
        return kErrMediaFailed;
    }
    std::unique_ptr<AudioPlayout> playout(new AudioPlayout);
    if (const Result r = findAudioCodec(codec, &playout->codec_, why))
        return r;
    playout->probe_ = "standin_playout_probe" + std::to_string(++playoutCounter);
    // Silence keeps the mixer, the meter and the probe running while no
    // one sends; the mixer's latency gives branches added later, with
    // their codec's own delay, time to arrive. Buffers of 20 ms, the
    // codec's frame, throughout: each buffer costs a wake-up at every element.
    const std::string description =
        std::string("audiomixer name=mix latency=100000000 output-buffer-duration=20000000 ! ") +
        kRawAudio + " ! volume name=gain ! level name=out " + kMeterSettings +
        " ! webrtcechoprobe name=" + playout->probe_ + " ! audioconvert ! audioresample ! " + sink +
        " audiotestsrc is-live=true wave=silence samplesperbuffer=960 ! " + kRawAudio + kBranchEnd +
        " ! mix.";
    playout->pipeline_ = Pipeline::parse(description, why);
    if (!playout->pipeline_)
        return kErrMediaFailed;
    playout->mixer_ = playout->pipeline_->element("mix");
    playout->volume_ = playout->pipeline_->element("gain");
    AudioPlayout *self = playout.get();
    playout->pipeline_->setElementHandler([self](GstMessage *m) { self->onMessage(m); });
    if (!playout->pipeline_->play(why))
        return kErrMediaFailed;
    *out = std::move(playout);
    return kOk;
}

AudioPlayout::~AudioPlayout()
{
    std::map<std::string, std::shared_ptr<Branch>> branches;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        branches.swap(branches_);
    }
    for (const auto &kv : branches) {
        if (kv.second->tap) {
            std::lock_guard<std::mutex> lock(kv.second->tap->mutex);
            kv.second->tap->deliver = nullptr;
        }
    }
    // The whole pipeline stops at once, the mixer's pads first; the
    // branches' references go after it.
    pipeline_.reset();
}

bool AudioPlayout::addTone(const std::string &member, double frequency, double amplitude,
                           bool overWire)
{
    // Only Opus has its RTP payloader here; another codec goes without.
    const bool wired = overWire && codec_.name == "opus";
    if (overWire && !wired)
        Runtime::instance().log("media: %s audio has no RTP wire; network conditions do not act "
                                "on %s's tone",
                                codec_.name.c_str(), member.c_str());
    const std::string wire = wired ? " ! rtpopuspay ! " + impairmentLaunch("up") + " ! " +
                                         impairmentLaunch("down") + " ! rtpopusdepay name=depay"
                                   : std::string();
    const std::string description =
        "audiotestsrc name=src is-live=true samplesperbuffer=960 wave=sine freq=" +
        std::to_string(frequency) + " volume=" + std::to_string(clampAmplitude(amplitude)) + " ! " +
        kRawAudio + " ! audioconvert ! " + codec_.encoder + " name=enc" + wire + " ! " +
        codec_.decoder;
    return addBranch(member, description, nullptr);
}

void AudioPlayout::setImpairment(const std::string &member, const Impairment &up,
                                 const Impairment &down)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = branches_.find(member);
    if (it == branches_.end() || it->second->tap)
        return;
    for (const auto &side : {std::make_pair("up", &up), std::make_pair("down", &down)}) {
        if (auto netsim = glib::adopt(gst_bin_get_by_name(GST_BIN(it->second->bin), side.first)))
            applyImpairment(netsim.get(), *side.second);
    }
}

bool AudioPlayout::addCopy(const std::string &member, const std::shared_ptr<EncodedTap> &tap)
{
    // Stamped as it arrives, as a receiver's jitter buffer would.
    const std::string description =
        "appsrc name=src is-live=true do-timestamp=true format=time ! " +
        (tap->decoder.empty() ? codec_.decoder : tap->decoder);
    return addBranch(member, description, tap);
}

bool AudioPlayout::addBranch(const std::string &member, const std::string &decoded,
                             const std::shared_ptr<EncodedTap> &tap)
{
    remove(member);
    auto branch = std::make_shared<Branch>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        branch->meter = "member_level" + std::to_string(++next_);
    }
    const std::string description = decoded + " ! audioconvert ! audioresample ! " + kRawAudio +
                                    " ! level name=" + branch->meter + " " + kMeterSettings +
                                    kBranchEnd;
    glib::Owned<GError> error;
    glib::Owned<GstElement> parsed(gst_parse_bin_from_description_full(
        description.c_str(), TRUE, nullptr, GST_PARSE_FLAG_FATAL_ERRORS, error.out()));
    if (!parsed || error) {
        Runtime::instance().log("media: %s's audio cannot be played: %s", member.c_str(),
                                error ? error->message : "no pipeline");
        return false;
    }
    GstElement *bin = parsed.get();
    branch->bin = bin;
    branch->source.reset(gst_bin_get_by_name(GST_BIN(bin), "src"));
    // What arrives: after the wire, where a tone crosses one.
    glib::Owned<GstElement> counted =
        glib::Owned<GstElement>::ref(tap ? branch->source.get() : nullptr);
    if (!counted)
        counted.reset(gst_bin_get_by_name(GST_BIN(bin), "depay"));
    if (!counted)
        counted.reset(gst_bin_get_by_name(GST_BIN(bin), "enc"));
    countBuffersOut(counted.get(), branch->received);
    for (const char *side : {"up", "down"}) {
        if (auto netsim = glib::adopt(gst_bin_get_by_name(GST_BIN(bin), side)))
            watchImpairment(netsim.get());
    }
    gst_bin_add(GST_BIN(pipeline_->pipeline()), parsed.release()); // the pipeline's from now on
    branch->mixerPad.reset(gst_element_request_pad_simple(mixer_, "sink_%u"));
    glib::Owned<GstPad> src(gst_element_get_static_pad(bin, "src"));
    if (gst_pad_link(src.get(), branch->mixerPad.get()) != GST_PAD_LINK_OK) {
        Runtime::instance().log("media: %s's audio cannot reach the mixer", member.c_str());
        gst_element_release_request_pad(mixer_, branch->mixerPad.get());
        branch->mixerPad.reset();
        branch->source.reset();
        gst_bin_remove(GST_BIN(pipeline_->pipeline()), bin);
        return false;
    }
    gst_element_sync_state_with_parent(bin);
    if (tap) {
        branch->tap = tap;
        GstElement *appsrc = branch->source.get();
        std::lock_guard<std::mutex> lock(tap->mutex);
        // The encoder's times count from its own pipeline's start, not
        // ours: the copy is stamped anew as it arrives, else it reaches the
        // mixer late by the time between the two starts and is never mixed.
        tap->deliver = [appsrc](GstSample *sample) { pushRestamped(appsrc, sample); };
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        branches_[member] = branch;
    }
    gst_bin_recalculate_latency(GST_BIN(pipeline_->pipeline()));
    return true;
}

void AudioPlayout::remove(const std::string &member)
{
    std::shared_ptr<Branch> branch;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = branches_.find(member);
        if (it == branches_.end())
            return;
        branch = it->second;
        branches_.erase(it);
    }
    if (branch->tap) {
        std::lock_guard<std::mutex> lock(branch->tap->mutex);
        branch->tap->deliver = nullptr;
    }
    // What the branch still sends goes nowhere; releasing the mixer's pad
    // then wakes a send waiting in the mixer, so that nothing of the branch
    // is busy when it stops.
    glib::Owned<GstPad> src(gst_element_get_static_pad(branch->bin, "src"));
    gst_pad_add_probe(
        src.get(), GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad *, GstPadProbeInfo *, gpointer) { return GST_PAD_PROBE_DROP; }, nullptr, nullptr);
    gst_pad_unlink(src.get(), branch->mixerPad.get());
    src.reset();
    gst_element_release_request_pad(mixer_, branch->mixerPad.get());
    branch->mixerPad.reset();
    gst_element_set_state(branch->bin, GST_STATE_NULL);
    branch->source.reset();
    gst_bin_remove(GST_BIN(pipeline_->pipeline()), branch->bin);
}

bool AudioPlayout::has(const std::string &member) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return branches_.count(member) > 0;
}

void AudioPlayout::setToneAmplitude(const std::string &member, double amplitude)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = branches_.find(member);
    if (it == branches_.end() || it->second->tap)
        return;
    g_object_set(it->second->source.get(), "volume", clampAmplitude(amplitude), nullptr);
}

void AudioPlayout::setGain(double gain)
{
    g_object_set(volume_, "volume", std::min(10.0, std::max(0.0, gain)), nullptr);
}

void AudioPlayout::setMuted(bool muted)
{
    g_object_set(volume_, "mute", gboolean(muted), nullptr);
}

int AudioPlayout::memberLevel(const std::string &member) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = branches_.find(member);
    return it == branches_.end() ? 0 : it->second->level.load();
}

uint64_t AudioPlayout::memberReports(const std::string &member) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = branches_.find(member);
    return it == branches_.end() ? 0 : it->second->reports.load();
}

std::shared_ptr<FlowCounter> AudioPlayout::counterOf(const std::string &member) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = branches_.find(member);
    return it == branches_.end() ? nullptr : it->second->received;
}

uint64_t AudioPlayout::received(const std::string &member, uint64_t FlowCounter::*field) const
{
    const std::shared_ptr<FlowCounter> counter = counterOf(member);
    if (!counter)
        return 0;
    std::lock_guard<std::mutex> lock(counter->mutex);
    return (*counter).*field;
}

void AudioPlayout::onMessage(GstMessage *message)
{
    int level = 0;
    if (!peakOfLevelMessage(message, &level))
        return;
    const char *name = GST_OBJECT_NAME(GST_MESSAGE_SRC(message));
    if (std::strcmp(name, "out") == 0) {
        output_.store(level);
        outputReports_.fetch_add(1);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto &kv : branches_) {
        if (kv.second->meter == name) {
            kv.second->level.store(level);
            kv.second->reports.fetch_add(1);
            return;
        }
    }
}

} // namespace media
} // namespace standin
