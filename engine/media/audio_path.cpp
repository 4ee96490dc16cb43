#include "audio_path.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "runtime.h"

namespace standin {
namespace media {

bool AudioProcessing::operator==(const AudioProcessing &o) const
{
    return echoCancel == o.echoCancel && delayAgnostic == o.delayAgnostic &&
           gainControl == o.gainControl && noiseSuppression == o.noiseSuppression &&
           highPassFilter == o.highPassFilter && delayOffsetMs == o.delayOffsetMs;
}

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
};

const AudioCodec kAudioCodecs[] = {
    {"opus", {"opusenc", nullptr}, "bitrate=32000 frame-size=20"},
    {"aac", {"avenc_aac", "voaacenc"}, "bitrate=64000"},
};

void applyProcessing(GstElement *dsp, GstElement *delay, const AudioProcessing &p)
{
    g_object_set(dsp, "echo-cancel", gboolean(p.echoCancel), "delay-agnostic",
                 gboolean(p.delayAgnostic), "gain-control", gboolean(p.gainControl),
                 "noise-suppression", gboolean(p.noiseSuppression), "high-pass-filter",
                 gboolean(p.highPassFilter), nullptr);
    // The offset shifts the played audio's timestamps as the canceller sees them.
    g_object_set(delay, "ts-offset", gint64(p.delayOffsetMs) * GST_MSECOND, nullptr);
}

std::atomic<unsigned> probeCounter{0};

} // namespace

Result AudioPath::create(const AudioSourceSpec &source, const std::string &codec,
                         const AudioProcessing &processing, std::unique_ptr<AudioPath> *out,
                         std::string *why)
{
    Runtime &runtime = Runtime::instance();
    if (!runtime.waitReady()) {
        *why = "GStreamer is not available";
        return kErrMediaFailed;
    }
    std::string name = codec;
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    const AudioCodec *chosen = nullptr;
    const char *encoder = nullptr;
    for (const AudioCodec &c : kAudioCodecs) {
        if (name != c.name)
            continue;
        chosen = &c;
        for (const char *e : c.encoders) {
            if (e && runtime.hasElement(e)) {
                encoder = e;
                break;
            }
        }
    }
    if (!chosen || !encoder) {
        *why = "no GStreamer encoder for audio codec \"" + codec + "\"";
        return kErrCodecUnavailable;
    }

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
    const std::string probe = "standin_echoprobe" + std::to_string(++probeCounter);
    const std::string description =
        input + " ! audioconvert ! audioresample ! " + kRawAudio +
        " ! webrtcdsp name=dsp probe=" + probe +
        " ! level name=lvl interval=100000000 post-messages=true ! audioconvert ! " +
        "audioresample ! " + encoder + " name=enc " + chosen->settings +
        " ! fakesink name=out sync=false "
        // What is played goes through the probe; until remote audio is
        // played here, that is silence at the same format.
        "audiotestsrc is-live=true wave=silence samplesperbuffer=480 ! " +
        kRawAudio + " ! identity name=delay ! webrtcechoprobe name=" + probe +
        " ! fakesink sync=false";

    std::unique_ptr<Pipeline> pipeline = Pipeline::parse(description, why);
    if (!pipeline)
        return kErrMediaFailed;
    std::unique_ptr<AudioPath> path(new AudioPath);
    path->codec_ = chosen->name;
    path->pipeline_ = std::move(pipeline);
    path->dsp_ = path->pipeline_->element("dsp");
    path->delay_ = path->pipeline_->element("delay");
    path->source_ = path->pipeline_->element("src");
    applyProcessing(path->dsp_, path->delay_, processing);
    countBuffersOut(path->pipeline_->element("enc"), path->encoded_);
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

AudioPath::~AudioPath()
{
    pipeline_.reset();
}

void AudioPath::onMessage(GstMessage *message)
{
    const GstStructure *s = gst_message_get_structure(message);
    if (!s || !gst_structure_has_name(s, "level"))
        return;
    const GValue *peaks = gst_structure_get_value(s, "peak");
    if (!peaks)
        return;
    double loudest = -std::numeric_limits<double>::infinity();
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    if (G_VALUE_HOLDS(peaks, g_value_array_get_type())) {
        auto *array = static_cast<GValueArray *>(g_value_get_boxed(peaks));
        for (guint i = 0; array && i < array->n_values; ++i)
            loudest = std::max(loudest, g_value_get_double(g_value_array_get_nth(array, i)));
    }
    G_GNUC_END_IGNORE_DEPRECATIONS
    level_.store(levelFromDb(loudest));
    reports_.fetch_add(1);
}

Result AudioPath::setProcessing(const AudioProcessing &processing)
{
    if (processing == this->processing())
        return kOk;
    std::string error;
    // Set while stopped: a buffer processed between setting echo
    // cancellation and the restart would find no probe to read.
    if (!pipeline_->restart(&error, [&] { applyProcessing(dsp_, delay_, processing); })) {
        Runtime::instance().log("media: audio processing could not be applied: %s", error.c_str());
        return kErrMediaFailed;
    }
    return kOk;
}

AudioProcessing AudioPath::processing() const
{
    gboolean ec, da, gc, ns, hp;
    gint64 offset = 0;
    g_object_get(dsp_, "echo-cancel", &ec, "delay-agnostic", &da, "gain-control", &gc,
                 "noise-suppression", &ns, "high-pass-filter", &hp, nullptr);
    g_object_get(delay_, "ts-offset", &offset, nullptr);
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
