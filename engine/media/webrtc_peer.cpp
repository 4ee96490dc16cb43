#include "webrtc_peer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <limits>
#include <map>
#include <sstream>
#include <thread>

#include <agent.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include "audio_path.h"
#include "netsim.h"
#include "pipeline.h"
#include "runtime.h"
#include "stamp.h"
#include "video_codec.h"

namespace standin {
namespace media {

namespace {

// Payload numbers of the offers a sender makes; the receiver takes what
// the offer it answers says.
constexpr int kVideoPayload = 96;
constexpr int kAudioPayload = 111;

// "<transport> <address>", the transport in lower case, of a candidate
// line "candidate:<foundation> <component> <transport> <priority> <address>
// <port> typ ..."; empty if it is not one.
std::string candidateSummary(const std::string &candidate)
{
    std::istringstream in(candidate);
    std::string fields[5];
    for (std::string &f : fields) {
        if (!(in >> f))
            return std::string();
    }
    std::string transport = fields[2];
    std::transform(transport.begin(), transport.end(), transport.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    return transport + " " + fields[4];
}

// What every connection of the process used, for the tests that must
// show nothing left the machine's own network.
std::mutex g_seenMutex;
std::vector<std::string> g_seenCandidates;
std::vector<std::string> g_seenAgents;

void noteSeen(std::vector<std::string> &seen, const std::string &what)
{
    if (what.empty())
        return;
    std::lock_guard<std::mutex> lock(g_seenMutex);
    if (std::find(seen.begin(), seen.end(), what) == seen.end())
        seen.push_back(what);
}

// The payloader of a codec WebRTC carries, and what its RTP caps must say
// for the offer; null for one it does not (H.265 and raw I420 here).
struct WireCodec {
    const char *payloader;
    const char *encodingName;
    const char *extraCaps;   // beyond media, encoding name, clock rate, payload
    const char *encoderCaps; // what the encoder must put out, or null
};

const WireCodec *wireCodec(VideoCodecKind kind)
{
    static const WireCodec vp8{"rtpvp8pay picture-id-mode=15-bit", "VP8", "", nullptr};
    static const WireCodec vp9{"rtpvp9pay picture-id-mode=15-bit", "VP9", "", nullptr};
    // Constrained baseline with one NAL unit mode off: what every WebRTC
    // receiver decodes.
    static const WireCodec h264{"rtph264pay config-interval=-1 aggregate-mode=zero-latency", "H264",
                                ",packetization-mode=(string)1",
                                "video/x-h264,profile=constrained-baseline"};
    switch (kind) {
    case VideoCodecKind::VP8:
        return &vp8;
    case VideoCodecKind::VP9:
        return &vp9;
    case VideoCodecKind::H264:
        return &h264;
    case VideoCodecKind::H265:
    case VideoCodecKind::I420:
        break;
    }
    return nullptr;
}

// What a sender sends: the device's frames into an appsrc, the encoder the
// console chose, its payloader; the microphone's encoded audio into another.
bool senderDescription(const WebRtcPeerOptions &o, std::string *description, std::string *why)
{
    std::string d = "webrtcbin name=webrtc bundle-policy=max-bundle ";
    if (o.video) {
        const VideoCodecKind kind = codecKind(o.codec);
        const WireCodec *wire = wireCodec(kind);
        const std::string encoder = encoderLaunch(kind, "venc");
        if (!wire || encoder.empty()) {
            *why = std::string("no WebRTC sender for ") + codecName(kind);
            return false;
        }
        const int w = std::max(16, o.video->width()) & ~1, h = std::max(16, o.video->height()) & ~1;
        d += "appsrc name=vsrc is-live=true format=time stream-type=stream max-buffers=2 "
             "block=false leaky-type=downstream caps=video/x-raw,format=I420,width=" +
             std::to_string(w) + ",height=" + std::to_string(h) +
             ",framerate=" + std::to_string(std::max(1, o.video->fps())) +
             "/1 ! queue max-size-buffers=2 leaky=downstream ! " + encoder + " ! " +
             (wire->encoderCaps ? std::string(wire->encoderCaps) + " ! " : std::string()) +
             wire->payloader + " pt=" + std::to_string(kVideoPayload) +
             " ! application/x-rtp,media=video,encoding-name=" + wire->encodingName +
             ",clock-rate=90000,payload=" + std::to_string(kVideoPayload) + wire->extraCaps +
             " ! " + impairmentLaunch("impair_video") + " ! webrtc. ";
    }
    if (o.sentAudio) {
        d += "appsrc name=asrc is-live=true format=time do-timestamp=true "
             "caps=audio/x-opus,rate=48000,channels=1,channel-mapping-family=0 ! rtpopuspay pt=" +
             std::to_string(kAudioPayload) +
             " ! application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=" +
             std::to_string(kAudioPayload) + " ! " + impairmentLaunch("impair_audio") +
             " ! webrtc. ";
    }
    *description = d;
    return true;
}

// The encoding name of the first codec of the first m-line that is not
// rejected (port 0), in an SDP; empty if none. `rejected` tells whether any
// m-line was.
std::string firstCodec(const GstSDPMessage *sdp, const char *media, bool *rejected)
{
    std::string found;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const GstSDPMedia *line = gst_sdp_message_get_media(sdp, m);
        if (gst_sdp_media_get_port(line) == 0 &&
            std::string(gst_sdp_media_get_media(line)) != "application") {
            *rejected = true;
            continue;
        }
        if (!found.empty() || std::string(gst_sdp_media_get_media(line)) != media ||
            gst_sdp_media_formats_len(line) == 0)
            continue;
        const std::string pt = gst_sdp_media_get_format(line, 0);
        for (guint a = 0; a < gst_sdp_media_attributes_len(line); ++a) {
            const GstSDPAttribute *attr = gst_sdp_media_get_attribute(line, a);
            if (!attr->key || !attr->value || std::string(attr->key) != "rtpmap")
                continue;
            const std::string value = attr->value;
            if (value.compare(0, pt.size() + 1, pt + " ") != 0)
                continue;
            const size_t slash = value.find('/');
            found = value.substr(pt.size() + 1, slash == std::string::npos ? std::string::npos
                                                                           : slash - pt.size() - 1);
            std::transform(found.begin(), found.end(), found.begin(),
                           [](unsigned char c) { return char(std::toupper(c)); });
        }
    }
    return found;
}

} // namespace

struct WebRtcPeer::Impl : std::enable_shared_from_this<WebRtcPeer::Impl> {
    WebRtcPeerOptions options;
    std::unique_ptr<Pipeline> pipeline;
    GstElement *webrtc = nullptr;
    GstElement *venc = nullptr;
    VideoCodecKind kind = VideoCodecKind::VP8;
    // The frames of the device's capture, pulled on the drawing thread.
    std::shared_ptr<VideoSource> feed;
    std::mutex inputMutex;
    std::unique_ptr<RawVideoInput> input; // under inputMutex
    std::atomic<uint64_t> framesSent{0};

    std::mutex mutex;
    bool closed = false;
    Callbacks callbacks;
    bool offered = false;
    GstSample *decoded = nullptr;
    uint64_t decodedCount = 0;
    std::string wireVideo; // the codec on the wire, under `mutex`
    bool rejected = false; // a stream the answer did not take, under `mutex`

    // Where the network's impairment acts, and what it is; under `mutex`.
    std::vector<GstElement *> impairs;
    Impairment impairment;

    std::atomic<int> requested{0};
    std::atomic<int> applied{0};
    std::atomic<int> estimate{0};
    std::atomic<bool> watchingFeedback{false};
    std::atomic<uint64_t> packetsIn{0};
    GstWebRTCDataChannel *channel = nullptr; // ours, under `mutex`
    bool channelOpen = false;
    std::vector<std::string> unsent;

    ~Impl()
    {
        for (GstElement *e : impairs)
            gst_object_unref(e);
        if (decoded)
            gst_sample_unref(decoded);
        if (channel)
            g_object_unref(channel);
    }

    void shutdown()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            closed = true;
            callbacks = Callbacks();
        }
        // Nothing more goes in: the device's frames, the microphone's audio,
        // nor what arrives out to the playout.
        if (feed)
            keepRunning(feed, false);
        {
            std::lock_guard<std::mutex> lock(inputMutex);
            input.reset();
        }
        for (const AudioRelay &relay : {options.sentAudio, options.receivedAudio}) {
            if (relay) {
                std::lock_guard<std::mutex> lock(relay->mutex);
                relay->deliver = nullptr;
            }
        }
        pipeline.reset();
    }

    void addImpairment(GstElement *netsim) // takes a reference
    {
        watchImpairment(netsim);
        std::lock_guard<std::mutex> lock(mutex);
        applyImpairment(netsim, impairment);
        impairs.push_back(netsim);
    }

    void pushVideo(const Frame &frame)
    {
        std::lock_guard<std::mutex> lock(inputMutex);
        if (input && input->push(frame.data(), frame.width, frame.height, frame.stride()))
            framesSent.fetch_add(1);
    }

    Callbacks current()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return closed ? Callbacks() : callbacks;
    }

    void fail(const std::string &why)
    {
        const Callbacks c = current();
        if (c.failed)
            c.failed(why);
    }

    void noteCandidate(const std::string &summary) { noteSeen(g_seenCandidates, summary); }

    void applyBitrate()
    {
        const int want = requested.load();
        const int remb = estimate.load();
        const int rate = std::max(20000, remb > 0 ? std::min(want, remb) : want);
        if (rate == applied.load())
            return;
        applied.store(rate);
        setEncoderBitrate(venc, kind, rate);
    }

    void openChannel();
    void watchChannel(GstWebRTCDataChannel *c);
    uint64_t maxMessageSize();
    void channelOpened();
    void configureIce();
    // Notes what the live ICE agent allows (see iceAgentsSeen).
    void noteAgent();
    void makeOffer();
    void localDescription(GstWebRTCSessionDescription *desc, const char *type);
    void receiverPad(GstPad *pad);
    void watchFeedback();
};

namespace {

using WeakImpl = std::weak_ptr<WebRtcPeer::Impl>;

WeakImpl *newWeak(const std::shared_ptr<WebRtcPeer::Impl> &impl)
{
    return new WeakImpl(impl);
}

void deleteWeak(gpointer data, GClosure *)
{
    delete static_cast<WeakImpl *>(data);
}

void deleteWeakPlain(gpointer data)
{
    delete static_cast<WeakImpl *>(data);
}

std::shared_ptr<WebRtcPeer::Impl> lockWeak(gpointer data)
{
    return static_cast<WeakImpl *>(data)->lock();
}

// A promise for create-offer or create-answer (`type`): its description
// becomes the local one and goes to the callbacks.
struct DescriptionRequest {
    WeakImpl impl;
    const char *type;
};

GstPromise *descriptionPromise(const std::shared_ptr<WebRtcPeer::Impl> &impl, const char *type)
{
    return gst_promise_new_with_change_func(
        [](GstPromise *p, gpointer data) {
            const auto *request = static_cast<DescriptionRequest *>(data);
            const GstStructure *reply = gst_promise_get_reply(p);
            GstWebRTCSessionDescription *desc = nullptr;
            if (reply)
                gst_structure_get(reply, request->type, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc,
                                  nullptr);
            gst_promise_unref(p);
            auto self = request->impl.lock();
            if (self && !desc)
                self->fail(std::string("no ") + request->type + " could be made");
            if (self && desc)
                self->localDescription(desc, request->type);
            if (desc)
                gst_webrtc_session_description_free(desc);
        },
        new DescriptionRequest{impl, type},
        [](gpointer data) { delete static_cast<DescriptionRequest *>(data); });
}

void onNegotiationNeeded(GstElement *, gpointer data)
{
    if (auto self = lockWeak(data))
        self->makeOffer();
}

void onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data)
{
    auto self = lockWeak(data);
    if (!self || !candidate)
        return;
    const std::string text = candidate;
    self->noteCandidate(candidateSummary(text));
    const WebRtcPeer::Callbacks c = self->current();
    if (c.candidate)
        c.candidate(int(mline), text);
}

void onConnectionState(GObject *, GParamSpec *, gpointer data)
{
    if (auto self = lockWeak(data))
        self->watchFeedback();
}

void onPadAdded(GstElement *, GstPad *pad, gpointer data)
{
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    if (auto self = lockWeak(data))
        self->receiverPad(pad);
}

GstFlowReturn onDecoded(GstAppSink *sink, gpointer data)
{
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    handOver(gst_sample_get_buffer(sample));
    auto self = lockWeak(data);
    if (!self) {
        gst_sample_unref(sample);
        return GST_FLOW_OK;
    }
    GstSample *old;
    {
        std::lock_guard<std::mutex> lock(self->mutex);
        old = self->decoded;
        self->decoded = sample;
        ++self->decodedCount;
    }
    if (old)
        gst_sample_unref(old);
    wakeDrawing();
    return GST_FLOW_OK;
}

GstFlowReturn onArrivedAudio(GstAppSink *sink, gpointer data)
{
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    if (auto self = lockWeak(data)) {
        const AudioRelay &relay = self->options.receivedAudio;
        std::lock_guard<std::mutex> lock(relay->mutex);
        if (relay->deliver)
            relay->deliver(sample);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

// The microphone's encoded audio into the sender's appsrc, stamped anew as
// it arrives: the encoder's times count from its own pipeline's start.
void pushAudio(GstElement *appsrc, GstSample *sample)
{
    GstBuffer *buffer = gst_buffer_copy(gst_sample_get_buffer(sample));
    GST_BUFFER_PTS(buffer) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
    GstSample *restamped = gst_sample_new(buffer, gst_sample_get_caps(sample), nullptr, nullptr);
    gst_buffer_unref(buffer);
    gst_app_src_push_sample(GST_APP_SRC(appsrc), restamped);
    gst_sample_unref(restamped);
}

// Pulls the device's frames on the drawing thread, as a render of it
// would, and hands each new one to the sender's encoder: the one capture
// of the device feeds its preview, its copy and this.
class SendFeed : public SourceBase
{
public:
    SendFeed(std::shared_ptr<VideoSource> source, std::weak_ptr<WebRtcPeer::Impl> impl)
        : SourceBase(source->width(), source->height(), source->fps()), source_(std::move(source)),
          impl_(std::move(impl))
    {
    }

protected:
    void render(Frame &, uint64_t, bool) override
    {
        auto *source = dynamic_cast<SourceBase *>(source_.get());
        if (!source)
            return;
        // A new size or rate reaches the encoder with the next frame.
        setFormat(source->width(), source->height(), source->fps());
        MediaClock::time_point due;
        const MediaClock::time_point now = MediaClock::now();
        const Frame *in = source->advance(now, &due);
        if (!in)
            return;
        // A paused source keeps its last picture: sent again once a second,
        // so that receivers see the picture stand still, not the stream end.
        if (in->seq == last_ && now - lastSent_ < std::chrono::seconds(1))
            return;
        last_ = in->seq;
        lastSent_ = now;
        if (auto impl = impl_.lock())
            impl->pushVideo(*in);
    }

private:
    const std::shared_ptr<VideoSource> source_;
    const std::weak_ptr<WebRtcPeer::Impl> impl_;
    uint64_t last_ = 0;
    MediaClock::time_point lastSent_{};
};

// REMB: a payload-specific feedback (206) of format 15 whose FCI starts
// with "REMB", then the number of SSRCs, a 6-bit exponent and an 18-bit
// mantissa.
void onFeedback(GObject *, guint type, guint fbtype, guint, guint, GstBuffer *fci, gpointer data)
{
    if (type != 206 || fbtype != 15 || !fci)
        return;
    GstMapInfo map;
    if (!gst_buffer_map(fci, &map, GST_MAP_READ))
        return;
    int bitrate = 0;
    if (map.size >= 8 && std::equal(map.data, map.data + 4, "REMB")) {
        const unsigned exp = map.data[5] >> 2;
        const uint64_t mantissa =
            (uint64_t(map.data[5] & 3) << 16) | (uint64_t(map.data[6]) << 8) | map.data[7];
        bitrate = int(std::min<uint64_t>(uint64_t(std::numeric_limits<int>::max()),
                                         mantissa << std::min(exp, 40u)));
    }
    gst_buffer_unmap(fci, &map);
    auto self = lockWeak(data);
    if (!self || bitrate <= 0)
        return;
    self->estimate.store(bitrate);
    self->applyBitrate();
}

} // namespace

namespace {

void onChannelMessage(GstWebRTCDataChannel *, gchar *text, gpointer data)
{
    auto self = lockWeak(data);
    if (!self || !text)
        return;
    const WebRtcPeer::Callbacks c = self->current();
    if (c.data)
        c.data(text);
}

// Binary messages, which carry any bytes (a NUL among them) at their length.
void onChannelData(GstWebRTCDataChannel *, GBytes *bytes, gpointer data)
{
    auto self = lockWeak(data);
    if (!self || !bytes)
        return;
    gsize size = 0;
    const auto *p = static_cast<const char *>(g_bytes_get_data(bytes, &size));
    const WebRtcPeer::Callbacks c = self->current();
    if (c.data)
        c.data(std::string(p ? p : "", p ? size : 0));
}

// Sends one message whole: as text when it is UTF-8 without a NUL (what any
// other member's client reads), else as binary, which keeps every byte.
bool sendOnChannel(GstWebRTCDataChannel *c, const std::string &message, std::string *why)
{
    GError *error = nullptr;
    bool sent;
    if (message.find('\0') == std::string::npos &&
        g_utf8_validate(message.data(), gssize(message.size()), nullptr)) {
        sent = gst_webrtc_data_channel_send_string_full(c, message.c_str(), &error);
    } else {
        GBytes *bytes = g_bytes_new(message.data(), message.size());
        sent = gst_webrtc_data_channel_send_data_full(c, bytes, &error);
        g_bytes_unref(bytes);
    }
    if (!sent && why)
        *why = error ? error->message : "the data channel did not take it";
    g_clear_error(&error);
    return sent;
}

void onChannelOpen(GstWebRTCDataChannel *, gpointer data)
{
    if (auto self = lockWeak(data))
        self->channelOpened();
}

void onDataChannel(GstElement *, GstWebRTCDataChannel *channel, gpointer data)
{
    if (auto self = lockWeak(data))
        self->watchChannel(channel);
}

} // namespace

void WebRtcPeer::Impl::watchChannel(GstWebRTCDataChannel *c)
{
    g_signal_connect_data(c, "on-message-string", G_CALLBACK(onChannelMessage),
                          newWeak(shared_from_this()), deleteWeak, GConnectFlags(0));
    g_signal_connect_data(c, "on-message-data", G_CALLBACK(onChannelData),
                          newWeak(shared_from_this()), deleteWeak, GConnectFlags(0));
}

uint64_t WebRtcPeer::Impl::maxMessageSize()
{
    // What the other end can take, once the association says; until then
    // what every end takes (64 KiB, RFC 8841's default).
    uint64_t limit = 65536;
    GObject *sctp = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(webrtc), "sctp-transport"))
        g_object_get(webrtc, "sctp-transport", &sctp, nullptr);
    if (sctp) {
        guint64 m = 0;
        if (g_object_class_find_property(G_OBJECT_GET_CLASS(sctp), "max-message-size"))
            g_object_get(sctp, "max-message-size", &m, nullptr);
        if (m > 0)
            limit = m;
        g_object_unref(sctp);
    }
    return limit;
}

void WebRtcPeer::Impl::openChannel()
{
    GstWebRTCDataChannel *c = nullptr;
    g_signal_emit_by_name(webrtc, "create-data-channel", "data", nullptr, &c);
    if (!c) {
        Runtime::instance().log("media: no data channel could be made");
        return;
    }
    watchChannel(c);
    g_signal_connect_data(c, "on-open", G_CALLBACK(onChannelOpen), newWeak(shared_from_this()),
                          deleteWeak, GConnectFlags(0));
    std::lock_guard<std::mutex> lock(mutex);
    channel = c;
}

void WebRtcPeer::Impl::channelOpened()
{
    std::vector<std::string> waiting;
    GstWebRTCDataChannel *c;
    {
        std::lock_guard<std::mutex> lock(mutex);
        channelOpen = true;
        waiting.swap(unsent);
        c = channel ? GST_WEBRTC_DATA_CHANNEL(g_object_ref(channel)) : nullptr;
    }
    for (const std::string &m : waiting) {
        std::string why;
        if (c && !sendOnChannel(c, m, &why))
            Runtime::instance().log("media: a data message of %zu bytes that waited for the "
                                    "channel was refused: %s",
                                    m.size(), why.c_str());
    }
    if (c)
        g_object_unref(c);
}

void WebRtcPeer::Impl::configureIce()
{
    GstWebRTCICE *ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    GObjectClass *klass = G_OBJECT_GET_CLASS(ice);
    if (g_object_class_find_property(klass, "ice-tcp"))
        g_object_set(ice, "ice-tcp", FALSE, nullptr);
    NiceAgent *agent = nullptr;
    if (g_object_class_find_property(klass, "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        // UPnP asks the router to open ports: never.
        g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
        if (!options.iceAddress.empty()) {
            NiceAddress address;
            nice_address_init(&address);
            if (nice_address_set_from_string(&address, options.iceAddress.c_str()))
                nice_agent_add_local_address(agent, &address);
        }
        g_object_unref(agent);
    } else {
        Runtime::instance().log("media: the ICE agent cannot be restricted to %s",
                                options.iceAddress.c_str());
    }
    gst_object_unref(ice);
}

void WebRtcPeer::Impl::localDescription(GstWebRTCSessionDescription *desc, const char *type)
{
    g_signal_emit_by_name(webrtc, "set-local-description", desc, nullptr);
    gchar *text = gst_sdp_message_as_text(desc->sdp);
    const std::string sdp = text ? text : "";
    g_free(text);
    const Callbacks c = current();
    if (c.description)
        c.description(type, sdp);
}

void WebRtcPeer::Impl::makeOffer()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A sender of data offers once its channel is there.
        if (offered || closed || (options.data && !channel))
            return;
        offered = true;
    }
    g_signal_emit_by_name(webrtc, "create-offer", nullptr,
                          descriptionPromise(shared_from_this(), "offer"));
}

void WebRtcPeer::Impl::receiverPad(GstPad *pad)
{
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure *s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    const char *encoding = s ? gst_structure_get_string(s, "encoding-name") : nullptr;
    const std::string name = encoding ? encoding : "";
    if (caps)
        gst_caps_unref(caps);
    // Whatever the publisher negotiated is decoded.
    std::string description = "fakesink sync=false async=false";
    const struct {
        const char *name;
        VideoCodecKind kind;
        const char *depayloader;
    } videoCodecs[] = {{"VP8", VideoCodecKind::VP8, "rtpvp8depay"},
                       {"VP9", VideoCodecKind::VP9, "rtpvp9depay"},
                       {"H264", VideoCodecKind::H264, "rtph264depay"}};
    for (const auto &c : videoCodecs) {
        if (name != c.name)
            continue;
        const std::string decoder = decoderLaunch(c.kind);
        if (decoder.empty()) {
            Runtime::instance().log("media: no decoder for the received %s stream", c.name);
            break;
        }
        description = impairmentLaunch("impair") + " ! " + c.depayloader + " name=depay ! " +
                      decoder +
                      " ! videoconvert ! video/x-raw,format=BGRx ! "
                      "appsink name=vsink sync=false max-buffers=2 drop=true";
        std::lock_guard<std::mutex> lock(mutex);
        wireVideo = name;
    }
    // A microphone goes to the playout as it came, to be decoded, mixed
    // and measured there.
    if (name == "OPUS" && options.receivedAudio)
        description = impairmentLaunch("impair") +
                      " ! rtpopusdepay name=depay ! appsink name=asink sync=false";
    GError *error = nullptr;
    GstElement *bin = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    if (!bin) {
        Runtime::instance().log("media: the received %s stream cannot be decoded: %s", name.c_str(),
                                error ? error->message : "?");
        g_clear_error(&error);
        return;
    }
    if (GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "vsink")) {
        GstAppSinkCallbacks sinkCallbacks{};
        sinkCallbacks.new_sample = onDecoded;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &sinkCallbacks, newWeak(shared_from_this()),
                                   deleteWeakPlain);
        gst_object_unref(sink);
    }
    if (GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "asink")) {
        GstAppSinkCallbacks sinkCallbacks{};
        sinkCallbacks.new_sample = onArrivedAudio;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &sinkCallbacks, newWeak(shared_from_this()),
                                   deleteWeakPlain);
        gst_object_unref(sink);
    }
    if (GstElement *netsim = gst_bin_get_by_name(GST_BIN(bin), "impair"))
        addImpairment(netsim);
    gst_bin_add(GST_BIN(pipeline->pipeline()), bin);
    gst_element_sync_state_with_parent(bin);
    // What arrives, counted before the decoders, which may fill gaps in.
    if (GstElement *depay = gst_bin_get_by_name(GST_BIN(bin), "depay")) {
        GstPad *in = gst_element_get_static_pad(depay, "sink");
        gst_pad_add_probe(
            in, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
            [](GstPad *, GstPadProbeInfo *info, gpointer data) {
                const uint64_t n =
                    (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST)
                        ? gst_buffer_list_length(GST_PAD_PROBE_INFO_BUFFER_LIST(info))
                        : 1;
                if (auto self = lockWeak(data))
                    self->packetsIn.fetch_add(n);
                return GST_PAD_PROBE_OK;
            },
            newWeak(shared_from_this()), deleteWeakPlain);
        gst_object_unref(in);
        gst_object_unref(depay);
    }
    GstPad *sinkPad = gst_element_get_static_pad(bin, "sink");
    if (gst_pad_link(pad, sinkPad) != GST_PAD_LINK_OK)
        Runtime::instance().log("media: the received %s stream could not be linked", name.c_str());
    gst_object_unref(sinkPad);
}

void WebRtcPeer::Impl::watchFeedback()
{
    if (watchingFeedback.load())
        return;
    GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin)
        return;
    GObject *session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    // The session exists once the connection is being made.
    if (session && !watchingFeedback.exchange(true))
        g_signal_connect_data(session, "on-feedback-rtcp", G_CALLBACK(onFeedback),
                              newWeak(shared_from_this()), deleteWeak, GConnectFlags(0));
    if (session)
        g_object_unref(session);
    gst_object_unref(rtpbin);
}

std::shared_ptr<WebRtcPeer> WebRtcPeer::create(const WebRtcPeerOptions &options,
                                               Callbacks callbacks, std::string *why)
{
    std::string description = "webrtcbin name=webrtc bundle-policy=max-bundle";
    if (options.role == WebRtcPeerOptions::Sender && !senderDescription(options, &description, why))
        return nullptr;
    auto impl = std::make_shared<Impl>();
    impl->options = options;
    impl->kind = codecKind(options.codec);
    impl->callbacks = std::move(callbacks);
    impl->pipeline = Pipeline::parse(description, why);
    if (!impl->pipeline)
        return nullptr;
    impl->webrtc = impl->pipeline->element("webrtc");
    impl->venc = impl->pipeline->element("venc");
    impl->impairment = options.impairment;
    for (const char *name : {"impair_video", "impair_audio"}) {
        if (GstElement *netsim = impl->pipeline->element(name))
            impl->addImpairment(GST_ELEMENT(gst_object_ref(netsim)));
    }
    if (GstElement *vsrc = impl->pipeline->element("vsrc"))
        impl->input = std::make_unique<RawVideoInput>(vsrc, options.video->fps(), false);
    if (options.role == WebRtcPeerOptions::Receiver)
        g_object_set(impl->webrtc, "latency", guint(std::max(0, options.latencyMs)), nullptr);
    impl->configureIce();
    impl->requested.store(options.bitrate);
    impl->applyBitrate();

    if (options.role == WebRtcPeerOptions::Sender) {
        // A sender only sends.
        GArray *transceivers = nullptr;
        g_signal_emit_by_name(impl->webrtc, "get-transceivers", &transceivers);
        for (guint i = 0; transceivers && i < transceivers->len; ++i)
            g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver *, i), "direction",
                         GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
        if (transceivers)
            g_array_unref(transceivers);
        g_signal_connect_data(impl->webrtc, "on-negotiation-needed",
                              G_CALLBACK(onNegotiationNeeded), newWeak(impl), deleteWeak,
                              GConnectFlags(0));
    } else {
        g_signal_connect_data(impl->webrtc, "pad-added", G_CALLBACK(onPadAdded), newWeak(impl),
                              deleteWeak, GConnectFlags(0));
    }
    g_signal_connect_data(impl->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate),
                          newWeak(impl), deleteWeak, GConnectFlags(0));
    {
        std::weak_ptr<Impl> weak = impl;
        impl->pipeline->setErrorHandler([weak](const std::string &text) {
            if (auto self = weak.lock())
                self->fail(text);
        });
    }
    g_signal_connect_data(impl->webrtc, "notify::connection-state", G_CALLBACK(onConnectionState),
                          newWeak(impl), deleteWeak, GConnectFlags(0));
    if (options.data) {
        g_signal_connect_data(impl->webrtc, "on-data-channel", G_CALLBACK(onDataChannel),
                              newWeak(impl), deleteWeak, GConnectFlags(0));
    }
    std::string error;
    if (!impl->pipeline->play(&error, 0)) {
        if (why)
            *why = error;
        impl->shutdown();
        return nullptr;
    }
    if (GstElement *asrc = impl->pipeline->element("asrc")) {
        std::lock_guard<std::mutex> lock(options.sentAudio->mutex);
        options.sentAudio->deliver = [asrc](GstSample *sample) { pushAudio(asrc, sample); };
    }
    if (impl->input) {
        impl->feed = std::make_shared<SendFeed>(options.video, impl);
        keepRunning(impl->feed, true);
    }
    // webrtcbin makes data channels once it runs; a sender's comes before
    // its offer (the channel is what there is to negotiate).
    if (options.data) {
        impl->openChannel();
        if (options.role == WebRtcPeerOptions::Sender)
            impl->makeOffer();
    }
    std::shared_ptr<WebRtcPeer> peer(new WebRtcPeer);
    peer->impl_ = impl;
    return peer;
}

WebRtcPeer::~WebRtcPeer()
{
    if (impl_)
        impl_->shutdown();
}

void WebRtcPeer::setRemoteDescription(const std::string &type, const std::string &sdp)
{
    GstSDPMessage *message = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &message) != GST_SDP_OK || !message) {
        impl_->fail("the remote description cannot be read");
        return;
    }
    for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m) {
        const GstSDPMedia *media = gst_sdp_message_get_media(message, m);
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute *attr = gst_sdp_media_get_attribute(media, a);
            if (attr->key && std::string(attr->key) == "candidate" && attr->value)
                impl_->noteCandidate(candidateSummary(std::string("candidate:") + attr->value));
        }
    }
    const bool offer = type == "offer";
    if (!offer) {
        bool rejected = false;
        const std::string video = firstCodec(message, "video", &rejected);
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->rejected = rejected;
        if (!video.empty())
            impl_->wireVideo = video;
    }
    GstWebRTCSessionDescription *desc = gst_webrtc_session_description_new(
        offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message);
    GstPromise *promise = nullptr;
    if (offer) {
        promise = gst_promise_new_with_change_func(
            [](GstPromise *p, gpointer data) {
                gst_promise_unref(p);
                auto self = lockWeak(data);
                if (!self)
                    return;
                g_signal_emit_by_name(self->webrtc, "create-answer", nullptr,
                                      descriptionPromise(self, "answer"));
            },
            newWeak(impl_), deleteWeakPlain);
    }
    g_signal_emit_by_name(impl_->webrtc, "set-remote-description", desc, promise);
    gst_webrtc_session_description_free(desc);
}

void WebRtcPeer::addRemoteCandidate(int mline, const std::string &candidate)
{
    if (candidate.empty())
        return;
    impl_->noteCandidate(candidateSummary(candidate));
    g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", guint(std::max(0, mline)),
                          candidate.c_str());
}

bool WebRtcPeer::latest(Frame *frame) const
{
    GstSample *sample;
    uint64_t seq;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->decoded || impl_->decodedCount == frame->seq)
            return false;
        sample = gst_sample_ref(impl_->decoded);
        seq = impl_->decodedCount;
    }
    const bool ok = copyFrame(sample, frame);
    gst_sample_unref(sample);
    if (ok)
        frame->seq = seq;
    return ok;
}

uint64_t WebRtcPeer::framesDecoded() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->decodedCount;
}

bool WebRtcPeer::sendData(const std::string &message, std::string *why)
{
    const uint64_t limit = impl_->maxMessageSize();
    if (message.size() > limit) {
        if (why)
            *why = "larger than the " + std::to_string(limit) + " bytes the channel carries";
        return false;
    }
    GstWebRTCDataChannel *c;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (!impl_->channel) {
            if (why)
                *why = "no data channel";
            return false;
        }
        if (!impl_->channelOpen) {
            // A few wait for the channel to open; more are refused, not kept.
            if (impl_->unsent.size() >= 64) {
                if (why)
                    *why = "64 messages already wait for the channel to open";
                return false;
            }
            impl_->unsent.push_back(message);
            return true;
        }
        c = GST_WEBRTC_DATA_CHANNEL(g_object_ref(impl_->channel));
    }
    const bool sent = sendOnChannel(c, message, why);
    g_object_unref(c);
    return sent;
}

uint64_t WebRtcPeer::packetsReceived() const
{
    return impl_->packetsIn.load();
}

void WebRtcPeer::setImpairment(const Impairment &impairment)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->impairment = impairment;
    for (GstElement *netsim : impl_->impairs)
        applyImpairment(netsim, impairment);
}

std::string WebRtcPeer::videoCodec() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->wireVideo;
}

uint64_t WebRtcPeer::framesSent() const
{
    return impl_->framesSent.load();
}

bool WebRtcPeer::accepted() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return !impl_->rejected;
}

void WebRtcPeer::setBitrate(int bitsPerSecond)
{
    impl_->requested.store(std::max(1000, bitsPerSecond));
    impl_->applyBitrate();
}

int WebRtcPeer::appliedBitrate() const
{
    return impl_->applied.load();
}

int WebRtcPeer::estimatedBitrate() const
{
    return impl_->estimate.load();
}

std::vector<std::string> candidatesSeen()
{
    std::lock_guard<std::mutex> lock(g_seenMutex);
    return g_seenCandidates;
}

std::vector<std::string> iceAgentsSeen()
{
    std::lock_guard<std::mutex> lock(g_seenMutex);
    return g_seenAgents;
}

void WebRtcPeer::Impl::noteAgent()
{
    GstWebRTCICE *ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    NiceAgent *agent = nullptr;
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent"))
        g_object_get(ice, "agent", &agent, nullptr);
    if (agent) {
        gboolean upnp = TRUE, tcp = TRUE;
        g_object_get(agent, "upnp", &upnp, "ice-tcp", &tcp, nullptr);
        noteSeen(g_seenAgents,
                 std::string("upnp ") + (upnp ? "on" : "off") + ", tcp " + (tcp ? "on" : "off"));
        g_object_unref(agent);
    } else {
        noteSeen(g_seenAgents, "unknown");
    }
    gst_object_unref(ice);
}

namespace {

struct StatsWait {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    GstStructure *reply = nullptr;
    ~StatsWait()
    {
        if (reply)
            gst_structure_free(reply);
    }
};

double doubleField(const GstStructure *s, const char *name, double fallback)
{
    double v;
    return gst_structure_get_double(s, name, &v) ? v : fallback;
}

uint64_t uintField(const GstStructure *s, const char *name)
{
    guint64 v = 0;
    if (gst_structure_get_uint64(s, name, &v))
        return v;
    guint u = 0;
    return gst_structure_get_uint(s, name, &u) ? u : 0;
}

int64_t intField(const GstStructure *s, const char *name)
{
    gint64 v = 0;
    if (gst_structure_get_int64(s, name, &v))
        return v;
    gint i = 0;
    return gst_structure_get_int(s, name, &i) ? i : 0;
}

} // namespace

std::vector<PeerStreamStats> WebRtcPeer::stats(int timeoutMs)
{
    auto wait = std::make_shared<StatsWait>();
    GstPromise *promise = gst_promise_new_with_change_func(
        [](GstPromise *p, gpointer data) {
            auto *w = static_cast<std::shared_ptr<StatsWait> *>(data)->get();
            const GstStructure *reply = gst_promise_get_reply(p);
            std::lock_guard<std::mutex> lock(w->mutex);
            if (reply)
                w->reply = gst_structure_copy(reply);
            w->done = true;
            w->cond.notify_all();
            gst_promise_unref(p);
        },
        new std::shared_ptr<StatsWait>(wait),
        [](gpointer data) { delete static_cast<std::shared_ptr<StatsWait> *>(data); });
    g_signal_emit_by_name(impl_->webrtc, "get-stats", nullptr, promise);
    std::unique_lock<std::mutex> lock(wait->mutex);
    std::vector<PeerStreamStats> out;
    if (!wait->cond.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return wait->done; }) ||
        !wait->reply)
        return out;
    const GstStructure *all = wait->reply;
    impl_->noteAgent();
    // Codecs by id, for their clock rates.
    std::map<std::string, guint> clockRates;
    std::map<std::string, double> roundTrips; // remote-inbound by the local id it answers
    // Each report of the reply with its type.
    auto eachReport =
        [all](const std::function<void(GstWebRTCStatsType, const GstStructure *)> &fn) {
            for (int i = 0; i < gst_structure_n_fields(all); ++i) {
                const GValue *v =
                    gst_structure_get_value(all, gst_structure_nth_field_name(all, guint(i)));
                GstWebRTCStatsType type;
                if (GST_VALUE_HOLDS_STRUCTURE(v) &&
                    gst_structure_get(gst_value_get_structure(v), "type",
                                      GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
                    fn(type, gst_value_get_structure(v));
            }
        };
    eachReport([&](GstWebRTCStatsType type, const GstStructure *s) {
        const char *id = gst_structure_get_string(s, "id");
        if (type == GST_WEBRTC_STATS_CODEC && id) {
            guint rate = 0;
            gst_structure_get_uint(s, "clock-rate", &rate);
            clockRates[id] = rate;
        }
        // The candidates of the pair in use, as webrtcbin reports them
        // (it may swap their local and remote types, not their addresses).
        if (type == GST_WEBRTC_STATS_LOCAL_CANDIDATE || type == GST_WEBRTC_STATS_REMOTE_CANDIDATE) {
            const char *address = gst_structure_get_string(s, "address");
            const char *protocol = gst_structure_get_string(s, "protocol");
            if (address)
                noteSeen(g_seenCandidates,
                         std::string(protocol ? protocol : "unknown") + " " + address);
        }
        if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
            const char *local = gst_structure_get_string(s, "local-id");
            if (local)
                roundTrips[local] = doubleField(s, "round-trip-time", -1);
        }
    });
    eachReport([&](GstWebRTCStatsType type, const GstStructure *s) {
        if (type != GST_WEBRTC_STATS_INBOUND_RTP && type != GST_WEBRTC_STATS_OUTBOUND_RTP)
            return;
        PeerStreamStats st;
        st.outbound = type == GST_WEBRTC_STATS_OUTBOUND_RTP;
        const char *codec = gst_structure_get_string(s, "codec-id");
        st.video = codec && clockRates.count(codec) && clockRates[codec] == 90000;
        st.bytes = uintField(s, st.outbound ? "bytes-sent" : "bytes-received");
        st.packets = uintField(s, st.outbound ? "packets-sent" : "packets-received");
        st.packetsLost = intField(s, "packets-lost");
        st.jitter = doubleField(s, "jitter", 0);
        for (const char *key : {"id", "remote-id"}) {
            const char *ref = gst_structure_get_string(s, key);
            if (ref && roundTrips.count(ref))
                st.roundTrip = roundTrips[ref];
        }
        out.push_back(st);
    });
    return out;
}

namespace {

// Pulled on the drawing thread like any source.
class ReceivedSource : public SourceBase
{
public:
    ReceivedSource(std::function<std::shared_ptr<WebRtcPeer>()> peer, int width, int height,
                   int fps, std::string label)
        : SourceBase(width, height, fps), peer_(std::move(peer)), label_(std::move(label))
    {
    }

    ReceivedStamps stamps() const
    {
        std::lock_guard<std::mutex> lock(stampsMutex_);
        return stamps_;
    }
    void restartStamps()
    {
        std::lock_guard<std::mutex> lock(stampsMutex_);
        stamps_ = ReceivedStamps();
    }

protected:
    bool drawsOnArrival() const override { return true; }
    bool arrived() override
    {
        const auto peer = peer_();
        return peer && peer->framesDecoded() != decoded_.seq;
    }
    void render(Frame &frame, uint64_t, bool fresh) override
    {
        const auto peer = peer_();
        if (!peer)
            return;
        bool newer = peer->latest(&decoded_);
        if (!newer && fresh && decoded_.seq) {
            // The picture shown went with the frame just made anew, and
            // decoded_ holds an older one: the newest once more.
            decoded_.seq = 0;
            newer = peer->latest(&decoded_);
        }
        if (!decoded_.seq)
            return;
        if (decoded_.width != frame.width || decoded_.height != frame.height) {
            setFormat(decoded_.width, decoded_.height, fps()); // from the next frame on
            return;
        }
        if (newer) {
            noteStamp(decoded_);
            // Handed over rather than copied; the next one is copied into
            // the buffer the frame gives back.
            frame.pixels.swap(decoded_.pixels);
            frame.wholeChanged = true;
        }
    }

private:
    void noteStamp(const Frame &picture)
    {
        Stamp st;
        if (!readStamp(picture.data(), picture.width, picture.height, picture.stride(), &st))
            return;
        const int64_t delay = int64_t(stampClockUs()) - int64_t(st.captureUs);
        bool first;
        {
            std::lock_guard<std::mutex> lock(stampsMutex_);
            ReceivedStamps &t = stamps_;
            first = t.read == 0;
            // A paused publisher's picture, sent again: not a new frame.
            if (!first && st.frame == t.last)
                return;
            if (first) {
                t.first = st.frame;
                t.firstDelayUs = delay;
            } else {
                ++t.steps;
                if (st.frame == t.last + 1)
                    ++t.unitSteps;
                else if (st.frame < t.last)
                    ++t.backwards;
            }
            ++t.read;
            t.last = st.frame;
            t.lastDelayUs = delay;
            t.lastCaptureUs = st.captureUs;
        }
        if (first)
            Runtime::instance().log("media: %s: first frame drawn is frame %u, %.1f ms after its "
                                    "capture",
                                    label_.c_str(), st.frame, double(delay) / 1000);
    }

    const std::function<std::shared_ptr<WebRtcPeer>()> peer_;
    const std::string label_;
    Frame decoded_;
    mutable std::mutex stampsMutex_;
    ReceivedStamps stamps_;
};

} // namespace

std::shared_ptr<VideoSource> makeReceivedSource(std::function<std::shared_ptr<WebRtcPeer>()> peer,
                                                int width, int height, int fps,
                                                const std::string &label)
{
    return std::make_shared<ReceivedSource>(std::move(peer), width, height, fps, label);
}

bool receivedStamps(const std::shared_ptr<VideoSource> &source, ReceivedStamps *out)
{
    const auto *received = dynamic_cast<const ReceivedSource *>(source.get());
    if (received)
        *out = received->stamps();
    return received != nullptr;
}

void restartStamps(const std::shared_ptr<VideoSource> &source)
{
    if (auto *received = dynamic_cast<ReceivedSource *>(source.get()))
        received->restartStamps();
}

namespace {

// The warm-up thread, joined by whichever comes first: the engine's uninit
// or the process's exit (an init that failed is never uninitialised, and a
// thread still joinable at exit would abort the process).
struct WarmUp {
    std::mutex mutex;
    std::thread thread;
    void join()
    {
        std::thread t;
        {
            std::lock_guard<std::mutex> lock(mutex);
            t = std::move(thread);
        }
        if (t.joinable())
            t.join();
    }
    ~WarmUp() { join(); }
};

WarmUp &warmUp()
{
    static WarmUp w;
    return w;
}

} // namespace

void warmUpWebRtc()
{
    WarmUp &w = warmUp();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.thread.joinable())
        return;
    w.thread = std::thread([] {
        if (!Runtime::instance().waitReady())
            return;
        GstElement *dtls = gst_element_factory_make("dtlsdec", nullptr);
        if (!dtls)
            return;
        gst_element_set_state(dtls, GST_STATE_READY);
        gst_element_set_state(dtls, GST_STATE_NULL);
        gst_object_unref(dtls);
    });
}

void finishWarmUp()
{
    warmUp().join();
}

} // namespace media
} // namespace standin
