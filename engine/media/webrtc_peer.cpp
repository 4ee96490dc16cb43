/*
 * Sets up one webrtcbin connection and drives its offer and answer exchange. A pipeline is parsed
 * from a launch text, its handlers are connected, and only then is it played and fed with frames
 * and audio. A sender's offer starts from webrtcbin's negotiation signal or, with a data channel,
 * from the end of creation; a receiver's answer starts from the remote offer. Both go through a
 * promise that makes the description local and hands its text to the callbacks. Handlers hold the
 * shared state weakly, and its mutex guards the callbacks, the flags and the impairments, which
 * GStreamer's threads reach too.
 */
#include "webrtc_peer_p.h"

#include <algorithm>
#include <cctype>

#include <gst/sdp/sdp.h>

#include "audio_path.h"
#include "netsim.h"
#include "runtime.h"

namespace standin {
namespace media {

namespace {

// The encoding name of the first codec of the first m-line that is not
// rejected (port 0), in an SDP; empty if none. `rejected` tells whether any
// m-line was.
std::string firstCodec(const GstSDPMessage *sdp, const char *media, bool *rejected)
{
    // Stays empty until a usable m-line is found; after that the loop goes on only to look for
    // rejected lines, so a refusal after the first match is still reported.
    std::string found;
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        const GstSDPMedia *line = gst_sdp_message_get_media(sdp, m);
        // A data channel's line ("application") at port 0 does not count as a rejection. The flag
        // is only ever raised here, so the caller must start it at false.
        if (gst_sdp_media_get_port(line) == 0 &&
            std::string(gst_sdp_media_get_media(line)) != "application") {
            *rejected = true;
            continue;
        }
        if (!found.empty() || std::string(gst_sdp_media_get_media(line)) != media ||
            gst_sdp_media_formats_len(line) == 0)
            continue;
        // The first payload type listed on an m-line is the preferred one, so its rtpmap names the
        // codec.
        const std::string pt = gst_sdp_media_get_format(line, 0);
        for (guint a = 0; a < gst_sdp_media_attributes_len(line); ++a) {
            const GstSDPAttribute *attr = gst_sdp_media_get_attribute(line, a);
            if (!attr->key || !attr->value || std::string(attr->key) != "rtpmap")
                continue;
            const std::string value = attr->value;
            // The space is part of the comparison so that payload type "9" does not match an
            // rtpmap that begins with "96 ".
            if (value.compare(0, pt.size() + 1, pt + " ") != 0)
                continue;
            const size_t slash = value.find('/');
            // With pt "96" and value "96 VP8/90000" the slash is at 6, so 6 - 2 - 1 = 3 characters
            // from index 3 give "VP8". Without a slash the rest of the value is taken.
            found = value.substr(pt.size() + 1, slash == std::string::npos ? std::string::npos
                                                                           : slash - pt.size() - 1);
            // SDP encoding names are case-insensitive, so they are brought to upper case for
            // comparing. The unsigned char matters: toupper is undefined for negative values.
            std::transform(found.begin(), found.end(), found.begin(),
                           [](unsigned char c) { return char(std::toupper(c)); });
        }
    }
    return found;
}

// A promise for create-offer or create-answer (`type`): its description
// becomes the local one and goes to the callbacks.
struct DescriptionRequest {
    // Weak, so that a promise still pending in webrtcbin does not keep the connection's state
    // alive.
    WeakImpl impl;
    const char *type;
};

// The request is allocated here and freed by the promise's destroy notify, whether or not the peer
// still exists when the reply comes.
GstPromise *descriptionPromise(const std::shared_ptr<WebRtcPeer::Impl> &impl, const char *type)
{
    return gst_promise_new_with_change_func(
        [](GstPromise *p, gpointer data) {
            glib::Owned<GstPromise> made(p); // the reference it was made with
            const auto *request = static_cast<DescriptionRequest *>(data);
            // Null when the promise was interrupted or expired; desc then stays empty, which is
            // reported as a failure below.
            const GstStructure *reply = gst_promise_get_reply(p);
            glib::Owned<GstWebRTCSessionDescription> desc;
            if (reply)
                gst_structure_get(reply, request->type, GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                                  desc.out(), nullptr);
            auto self = request->impl.lock();
            if (self && !desc)
                self->fail(std::string("no ") + request->type + " could be made");
            if (self && desc)
                self->localDescription(desc.get(), request->type);
        },
        new DescriptionRequest{impl, type},
        [](gpointer data) { delete static_cast<DescriptionRequest *>(data); });
}

void onNegotiationNeeded(GstElement *, gpointer data)
{
    if (auto self = lockWeak(data))
        self->makeOffer();
}

// Every "a=setup:active" of an answer as "a=setup:passive" (RFC 5763
// lets the answerer of "actpass" take either role).
void answerAsDtlsServer(GstSDPMessage *sdp)
{
    for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
        auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(sdp, m));
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute *attr = gst_sdp_media_get_attribute(media, a);
            if (!attr->key || std::string(attr->key) != "setup" || !attr->value ||
                std::string(attr->value) != "active")
                continue;
            // The replacement takes over the strings of `passive`, so they are not cleared here.
            // It happens in place, which keeps the attribute count and the loop's index valid.
            GstSDPAttribute passive;
            gst_sdp_attribute_set(&passive, "setup", "passive");
            gst_sdp_media_replace_attribute(media, a, &passive);
        }
    }
}

} // namespace

WebRtcPeer::Impl::~Impl() = default;

// The order matters: first the callbacks are silenced, then each source of data is cut off, and
// the pipeline goes last because the input and the sent audio's function refer to elements inside
// it. Creation also calls this when playing fails, before there is a feed.
void WebRtcPeer::Impl::shutdown()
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
        // Taking the input's own mutex keeps the reset from overlapping with a push made under the
        // same lock.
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

void WebRtcPeer::Impl::addImpairment(glib::Owned<GstElement> netsim)
{
    watchImpairment(netsim.get());
    // Applying the setting and joining the list happen under one lock, so a concurrent
    // setImpairment either is seen here or finds this element in the list; no netsim is left with
    // an old setting.
    std::lock_guard<std::mutex> lock(mutex);
    applyImpairment(netsim.get(), impairment);
    impairs.push_back(std::move(netsim));
}

// Returns a copy so that callbacks run with the mutex released; one that calls back into the peer,
// for example to setImpairment, would otherwise deadlock. After shutdown the copy is empty, hence
// the checks before each call.
WebRtcPeer::Callbacks WebRtcPeer::Impl::current()
{
    std::lock_guard<std::mutex> lock(mutex);
    return closed ? Callbacks() : callbacks;
}

void WebRtcPeer::Impl::fail(const std::string &why)
{
    const Callbacks c = current();
    if (c.failed)
        c.failed(why);
}

// The role is rewritten before the description is set and turned into text, so that webrtcbin and
// the other side get the same one.
void WebRtcPeer::Impl::localDescription(GstWebRTCSessionDescription *desc, const char *type)
{
    // Answering an offer that leaves the DTLS role to us, we wait for the
    // other side's hello rather than send ours: a hello that reaches the
    // server before its ICE is ready is dropped, and the handshake then
    // waits for the first retransmission, a whole second.
    if (std::string(type) == "answer")
        answerAsDtlsServer(desc->sdp);
    g_signal_emit_by_name(webrtc, "set-local-description", desc, nullptr);
    const std::string sdp = glib::text(glib::String(gst_sdp_message_as_text(desc->sdp)));
    const Callbacks c = current();
    if (c.description)
        c.description(type, sdp);
}

// Can be called from the negotiation signal and from creation. The flag is tested and set under
// the lock, so only one offer is made however often either comes; the lock is released before
// webrtcbin is called.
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

std::shared_ptr<WebRtcPeer> WebRtcPeer::create(const WebRtcPeerOptions &options,
                                               Callbacks callbacks, std::string *why)
{
    // With max-bundle all streams share one transport, so one ICE and DTLS session serves the
    // whole connection.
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
    // Must be set before the loop below, since addImpairment applies this stored value to each
    // netsim.
    impl->impairment = options.impairment;
    for (const char *name : {"impair_video", "impair_audio"}) {
        if (GstElement *netsim = impl->pipeline->element(name))
            impl->addImpairment(glib::Owned<GstElement>::ref(netsim));
    }
    if (GstElement *vsrc = impl->pipeline->element("vsrc"))
        impl->input = std::make_unique<RawVideoInput>(vsrc, options.video->fps(), false);
    // Clamped before the cast: a negative latency would turn into a huge unsigned one.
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
        // Each connection gets a weak pointer of its own, which deleteWeak frees with the handler.
        // The handlers are connected before the pipeline plays, so that no early signal is missed.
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
        // Weak because the state owns the pipeline, which keeps this handler; a strong pointer
        // would be a cycle that never frees either.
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
        // The function keeps a bare pointer to the element, valid only as long as the pipeline;
        // shutdown clears it under this same mutex before the pipeline goes.
        std::lock_guard<std::mutex> lock(options.sentAudio->mutex);
        // The encoder's times count from its own pipeline's start.
        options.sentAudio->deliver = [asrc](GstSample *sample) { pushRestamped(asrc, sample); };
    }
    // Frames are fed only once the pipeline plays, after every step that can still fail.
    if (impl->input) {
        impl->feed = makeSendFeed(options.video, impl);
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

// Shuts down explicitly instead of relying on the state's destructor, because a handler that has
// just locked its weak pointer can keep the state alive a little longer.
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
    // Candidates may come inside the SDP as well as one by one. The parser splits "candidate" off
    // as the attribute's key, so the prefix is put back to give the usual candidate text.
    for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m) {
        const GstSDPMedia *media = gst_sdp_message_get_media(message, m);
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute *attr = gst_sdp_media_get_attribute(media, a);
            if (attr->key && std::string(attr->key) == "candidate" && attr->value)
                impl_->noteCandidate(candidateSummary(std::string("candidate:") + attr->value));
        }
    }
    const bool offer = type == "offer";
    // Any type but "offer" is handled as an answer. The message has to be read here, before the
    // description below takes ownership of it.
    if (!offer) {
        bool rejected = false;
        const std::string video = firstCodec(message, "video", &rejected);
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->rejected = rejected;
        // An answer without a usable video line leaves the codec noted earlier in place.
        if (!video.empty())
            impl_->wireVideo = video;
    }
    // The description takes the message over.
    glib::Owned<GstWebRTCSessionDescription> desc(gst_webrtc_session_description_new(
        offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER, message));
    GstPromise *promise = nullptr;
    if (offer) {
        // The answer is asked for in the promise's callback, since webrtcbin can only answer an
        // offer it has already taken in. For an answer the promise stays null and nothing follows.
        promise = gst_promise_new_with_change_func(
            [](GstPromise *p, gpointer data) {
                glib::Owned<GstPromise> made(p); // the reference it was made with
                auto self = lockWeak(data);
                if (!self)
                    return;
                g_signal_emit_by_name(self->webrtc, "create-answer", nullptr,
                                      descriptionPromise(self, "answer"));
            },
            newWeak(impl_), deleteWeakPlain);
    }
    g_signal_emit_by_name(impl_->webrtc, "set-remote-description", desc.get(), promise);
}

void WebRtcPeer::setImpairment(const Impairment &impairment)
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Stored as well as applied, so that a netsim added later starts with the current setting.
    impl_->impairment = impairment;
    for (const glib::Owned<GstElement> &netsim : impl_->impairs)
        applyImpairment(netsim.get(), impairment);
}

std::string WebRtcPeer::videoCodec() const
{
    // Returned as a copy made under the lock, as another thread may replace the string meanwhile.
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->wireVideo;
}

bool WebRtcPeer::accepted() const
{
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return !impl_->rejected;
}

} // namespace media
} // namespace standin
