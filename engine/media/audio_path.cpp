#include "audio_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime.h"

namespace standin {
namespace media {

int levelFromDb(double db)
{
    if (!std::isfinite(db))
        return 0;
    const double v = 32767.0 * std::pow(10.0, db / 20.0);
    return int(std::lround(std::min(32767.0, std::max(0.0, v))));
}

namespace {

const char *kRawAudio = "audio/x-raw,format=S16LE,rate=48000,channels=1,layout=interleaved";

struct AudioCodec {
    const char *name;
    const char *encoders[2];
    const char *settings;
    const char *decoders[2];
};

const AudioCodec kAudioCodecs[] = {
    {"opus", {"opusenc", nullptr}, "bitrate=32000 frame-size=20", {"opusdec", nullptr}},
    {"aac", {"avenc_aac", "voaacenc"}, "bitrate=64000", {"avdec_aac", "faad"}},
};

const char *firstInstalled(const char *const (&names)[2])
{
    for (const char *e : names) {
        if (e && Runtime::instance().hasElement(e))
            return e;
    }
    return nullptr;
}

void applyProcessing(GstElement *dsp, GstPad *dspSink, const AudioProcessing &p)
{
    g_object_set(dsp, "echo-cancel", gboolean(p.echoCancel), "delay-agnostic",
                 gboolean(p.delayAgnostic), "gain-control", gboolean(p.gainControl),
                 "noise-suppression", gboolean(p.noiseSuppression), "high-pass-filter",
                 gboolean(p.highPassFilter), nullptr);
    // webrtcdsp has no delay setting: it matches what the microphone hears
    // with what was played by their running times. Moving the microphone's
    // running time back by the offset makes it match audio played that much
    // earlier.
    gst_pad_set_offset(dspSink, -gint64(p.delayOffsetMs) * GST_MSECOND);
}

GstPadProbeReturn tapProbe(GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
    auto *tap = static_cast<std::shared_ptr<EncodedTap> *>(data)->get();
    std::lock_guard<std::mutex> lock(tap->mutex);
    if (!tap->deliver)
        return GST_PAD_PROBE_OK;
    glib::Owned<GstCaps> caps(gst_pad_get_current_caps(pad));
    glib::Owned<GstSample> sample(
        gst_sample_new(GST_PAD_PROBE_INFO_BUFFER(info), caps.get(), nullptr, nullptr));
    tap->deliver(sample.get());
    return GST_PAD_PROBE_OK;
}

void deleteTap(gpointer data)
{
    delete static_cast<std::shared_ptr<EncodedTap> *>(data);
}

std::once_flag toldDelay;

std::atomic<unsigned> probeCounter{0};

} // namespace

Result findAudioCodec(const std::string &codec, AudioCodecElements *out, std::string *why)
{
    std::string name = codec;
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    for (const AudioCodec &c : kAudioCodecs) {
        if (name != c.name)
            continue;
        const char *encoder = firstInstalled(c.encoders);
        const char *decoder = firstInstalled(c.decoders);
        if (!encoder || !decoder)
            break;
        out->name = c.name;
        out->encoder = std::string(encoder) + " " + c.settings;
        out->decoder = decoder;
        return kOk;
    }
    *why = "no GStreamer encoder for audio codec \"" + codec + "\"";
    return kErrCodecUnavailable;
}

Result AudioPath::create(const AudioSourceSpec &source, const std::string &codec,
                         const AudioProcessing &processing, std::unique_ptr<AudioPath> *out,
                         std::string *why, const std::string &playoutProbe)
{
    Runtime &runtime = Runtime::instance();
    if (!runtime.waitReady()) {
        *why = "GStreamer is not available";
        return kErrMediaFailed;
    }
    AudioCodecElements chosen;
    if (const Result r = findAudioCodec(codec, &chosen, why))
        return r;
    std::call_once(toldDelay, [] {
        Runtime::instance().log(
            "media: webrtcdsp has no delay offset setting; the audio delay offset "
            "moves the microphone's running time against the played audio instead");
    });

    std::string input;
    switch (source.kind) {
    case AudioSourceSpec::Tone:
    case AudioSourceSpec::Silence:
        input = std::string("audiotestsrc name=src is-live=true samplesperbuffer=480 wave=") +
                (source.kind == AudioSourceSpec::Tone ? "sine" : "silence") +
                " freq=" + std::to_string(source.frequency) +
                " volume=" + std::to_string(std::min(1.0, std::max(0.0, source.amplitude)));
        break;
    case AudioSourceSpec::Device:
        input = source.device + " name=src";
        break;
    }
    // A probe's name is global to the process: each path has its own.
    const std::string probe =
        playoutProbe.empty() ? "standin_echoprobe" + std::to_string(++probeCounter) : playoutProbe;
    std::string description = input + " ! audioconvert ! audioresample ! " + kRawAudio +
                              " ! webrtcdsp name=dsp probe=" + probe +
                              " ! level name=lvl interval=100000000 post-messages=true ! " +
                              "volume name=mute ! audioconvert ! audioresample ! " +
                              chosen.encoder + " name=enc ! fakesink name=out sync=false";
    // Without a playout, silence is what is played.
    if (playoutProbe.empty())
        description += std::string(" audiotestsrc is-live=true wave=silence "
                                   "samplesperbuffer=480 ! ") +
                       kRawAudio + " ! webrtcechoprobe name=" + probe + " ! fakesink sync=false";

    std::unique_ptr<Pipeline> pipeline = Pipeline::parse(description, why);
    if (!pipeline)
        return kErrMediaFailed;
    std::unique_ptr<AudioPath> path(new AudioPath);
    path->codec_ = chosen.name;
    path->tap_->decoder = chosen.decoder;
    path->pipeline_ = std::move(pipeline);
    path->dsp_ = path->pipeline_->element("dsp");
    path->dspSink_.reset(gst_element_get_static_pad(path->dsp_, "sink"));
    path->source_ = path->pipeline_->element("src");
    applyProcessing(path->dsp_, path->dspSink_.get(), processing);
    GstElement *enc = path->pipeline_->element("enc");
    countBuffersOut(enc, path->encoded_);
    glib::Owned<GstPad> encSrc(gst_element_get_static_pad(enc, "src"));
    gst_pad_add_probe(encSrc.get(), GST_PAD_PROBE_TYPE_BUFFER, tapProbe,
                      new std::shared_ptr<EncodedTap>(path->tap_), deleteTap);
    gst_pad_add_probe(encSrc.get(), GST_PAD_PROBE_TYPE_BUFFER, tapProbe,
                      new std::shared_ptr<EncodedTap>(path->wire_), deleteTap);
    path->mute_ = path->pipeline_->element("mute");
    AudioPath *self = path.get();
    path->pipeline_->setElementHandler([self](GstMessage *m) { self->onMessage(m); });
    std::string error;
    if (!path->pipeline_->play(&error)) {
        *why = error;
        return kErrMediaFailed;
    }
    *out = std::move(path);
    return kOk;
}

void AudioPath::sendTo(const std::shared_ptr<EncodedTap> &relay)
{
    std::lock_guard<std::mutex> lock(wire_->mutex);
    if (!relay) {
        wire_->deliver = nullptr;
        return;
    }
    wire_->deliver = [relay](GstSample *sample) {
        std::lock_guard<std::mutex> relayLock(relay->mutex);
        if (relay->deliver)
            relay->deliver(sample);
    };
}

void AudioPath::setMuted(bool muted)
{
    g_object_set(mute_, "mute", gboolean(muted), nullptr);
}

AudioPath::~AudioPath()
{
    sendTo(nullptr);
    pipeline_.reset();
}

bool peakOfLevelMessage(GstMessage *message, int *level)
{
    const GstStructure *s = gst_message_get_structure(message);
    if (!s || !gst_structure_has_name(s, "level"))
        return false;
    const GValue *peaks = gst_structure_get_value(s, "peak");
    if (!peaks)
        return false;
    double loudest = -std::numeric_limits<double>::infinity();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (G_VALUE_HOLDS(peaks, g_value_array_get_type())) {
        auto *array = static_cast<GValueArray *>(g_value_get_boxed(peaks));
        for (guint i = 0; array && i < array->n_values; ++i)
            loudest = std::max(loudest, g_value_get_double(g_value_array_get_nth(array, i)));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    *level = levelFromDb(loudest);
    return true;
}

void AudioPath::onMessage(GstMessage *message)
{
    int level = 0;
    if (!peakOfLevelMessage(message, &level))
        return;
    level_.store(level);
    reports_.fetch_add(1);
}

Result AudioPath::setProcessing(const AudioProcessing &processing)
{
    if (processing == this->processing())
        return kOk;
    std::string error;
    // Set while stopped: a buffer processed between setting echo
    // cancellation and the restart would find no probe to read.
    if (!pipeline_->restart(&error, [&] { applyProcessing(dsp_, dspSink_.get(), processing); })) {
        Runtime::instance().log("media: audio processing could not be applied: %s", error.c_str());
        return kErrMediaFailed;
    }
    return kOk;
}

AudioProcessing AudioPath::processing() const
{
    gboolean ec, da, gc, ns, hp;
    g_object_get(dsp_, "echo-cancel", &ec, "delay-agnostic", &da, "gain-control", &gc,
                 "noise-suppression", &ns, "high-pass-filter", &hp, nullptr);
    const gint64 offset = -gst_pad_get_offset(dspSink_.get());
    AudioProcessing p;
    p.echoCancel = ec;
    p.delayAgnostic = da;
    p.gainControl = gc;
    p.noiseSuppression = ns;
    p.highPassFilter = hp;
    p.delayOffsetMs = int(offset / gint64(GST_MSECOND));
    return p;
}

void AudioPath::setAmplitude(double amplitude)
{
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(source_), "volume"))
        g_object_set(source_, "volume", std::min(1.0, std::max(0.0, amplitude)), nullptr);
}

uint64_t AudioPath::encodedBytes() const
{
    std::lock_guard<std::mutex> lock(encoded_->mutex);
    return encoded_->bytes;
}

uint64_t AudioPath::encodedBuffers() const
{
    std::lock_guard<std::mutex> lock(encoded_->mutex);
    return encoded_->buffers;
}

} // namespace media
} // namespace standin
