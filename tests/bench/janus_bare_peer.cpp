// A bare WebRTC peer of one VideoRoom feed, for the Janus benchmark's
// anchors: GStreamer's webrtcbin with the settings the engine uses (bundle
// policy, jitter buffer latency, ICE on one address, no UPnP, no TCP, no STUN
// or TURN, the DTLS server when it answers), the signalling on a libsoup WebSocket with json-glib,
// and nothing else: no engine code, no statistics, no probes.
//
// A subscriber decodes with the engine receiver's elements into an appsink
// that keeps the newest picture, and reads the stamp of each (see
// engine/media/stamp.h):
//   janus_bare_peer <ws url> <room> <feed> <ICE address> [latency ms]
// A publisher sends what a launch line makes, up to its payloader, as feed
// <id>; the launch line may start with "stamped:<w>x<h>", a live source of
// stamped pictures at 30 fps (the bars of a test picture under the stamp):
//   janus_bare_peer publish <ws url> <room> <id> <ICE address> <launch line>
// A member publishes so as well and, once its publication is taken,
// subscribes to every other publisher of the room (those its join lists at
// once, the others as they come), one subscription each, printing
// "receiving <n>" whenever the number of feeds it has pictures of changes:
//   janus_bare_peer member <ws url> <room> <id> <ICE address> <launch line>
// Commands on stdin, one a line: "subscribe" (prints "receiving" at the
// first decoded picture), "unsubscribe" (prints "idle" once the connection
// is gone), "publish" (prints "sending" once connected), "cpu" (prints "cpu
// <ms> <n> <packets> <bytes>", this process's CPU so far, the pictures it
// decoded or sent so far and the RTP packets and bytes it handed to webrtcbin
// to send), "latency" (prints "latency <p50 ms> <p95 ms> <n>", from capture to
// decoding, of the stamped pictures decoded since it was last asked). Leaves
// when stdin closes.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <agent.h>
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include "media/stamp.h"

namespace {

// Filled by main from the command line before the main loop starts, and only read from then on.
struct Options {
    bool publisher = false;
    bool member = false; // a publisher that receives every other publisher too
    std::string url;
    gint64 room = 0;
    // For a publisher or member the first entry is its own id: onOffer joins the room with it and
    // subscribeToPublishers skips it.
    std::vector<gint64> feeds; // received (a comma-separated list), or ours (one)
    std::string iceAddress;
    int latencyMs = 40;
    std::string launch; // a publisher's
};

Options g_options;
GMainLoop *g_loop = nullptr;
SoupSession *g_soup = nullptr;
SoupWebsocketConnection *g_socket = nullptr;
// Zero until the answer to "create" arrives; send leaves out "session_id" while it is zero, which
// is what "create" itself needs.
gint64 g_session = 0;
guint64 g_nextTransaction = 1;
// Answers awaited, by transaction.
std::map<std::string, std::function<void(JsonObject *)>> g_pending;

// The one subscription: main loop only, but for what its comments say.
struct Subscription {
    gint64 feed = 0;
    // Zero until the server has answered "attach"; a zero handle also means there is nothing to
    // detach and nowhere to send a candidate.
    gint64 handle = 0;
    // Null until the server's offer arrives and startPeer builds it, so unsubscribe uses it to
    // tell whether there is a connection to tear down.
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    guint busWatch = 0;
    bool answered = false; // our answer has gone to the server
    // Candidates gathered before the answer was sent, as media line index and text, in the order
    // they came.
    std::vector<std::pair<guint, std::string>> pending;
    // Streaming threads.
    std::mutex mutex;
    // Owned reference. onSample replaces it under the mutex; unsubscribe releases the last one
    // without the mutex, after the pipeline has stopped.
    GstSample *latest = nullptr;
    // Goes from false to true once in a subscription's life; whoever flips it posts the
    // announcement.
    std::atomic<bool> announced{false};
};
// Pictures decoded, over every subscription, or sent.
std::atomic<unsigned long long> g_frames{0};
// RTP handed to webrtcbin to send, before SRTP.
std::atomic<unsigned long long> g_packetsSent{0}, g_bytesSent{0};
// Every feed's subscription while subscribed.
std::vector<Subscription *> g_subs;

// Compares addresses and never reads through `sub`, so it may be given the pointer of a
// subscription that has been deleted. Tasks posted from GStreamer threads and late server answers
// carry such raw pointers and must ask here before they touch one.
bool alive(const Subscription *sub)
{
    return std::find(g_subs.begin(), g_subs.end(), sub) != g_subs.end();
}

// Capture-to-decoding delays of the stamped pictures, microseconds.
std::mutex g_delaysMutex;
// Grows by one for each stamped picture and is emptied by the "latency" command. Filled on
// streaming threads, read on the main loop, hence the mutex.
std::vector<int64_t> g_delays;

// Runs on the streaming thread for each decoded picture. A picture without a readable stamp adds
// no delay, so the count that "latency" prints can be smaller than the number of pictures decoded.
void noteStamp(GstSample *sample)
{
    GstCaps *caps = gst_sample_get_caps(sample);
    const GstStructure *s = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    int w = 0, h = 0;
    if (!s || !gst_structure_get_int(s, "width", &w) || !gst_structure_get_int(s, "height", &h))
        return;
    GstMapInfo map;
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
        return;
    standin::media::Stamp stamp;
    // The picture is read as rows of w four-byte pixels with no padding, so the size is checked
    // first: 640x480 needs 640 * 480 * 4 = 1228800 bytes. The stamp is copied out, so the buffer
    // can be unmapped before it is used.
    const bool ok =
        map.size >= size_t(w) * size_t(h) * 4 &&
        standin::media::readStamp(reinterpret_cast<const uint32_t *>(map.data), w, h, w, &stamp);
    gst_buffer_unmap(buffer, &map);
    if (!ok)
        return;
    std::lock_guard<std::mutex> lock(g_delaysMutex);
    // Both times are made signed before the subtraction, so a capture time later than this clock
    // gives a small negative delay and not a huge wrapped one. The delay means something only when
    // publisher and subscriber stamp and read by the same clock.
    g_delays.push_back(int64_t(standin::media::stampClockUs()) - int64_t(stamp.captureUs));
}

void say(const char *line)
{
    // The flush matters when stdout is a pipe: output is then block buffered, and a process
    // waiting for "ready" or "receiving" would not see the line in time.
    std::printf("%s\n", line);
    std::fflush(stdout);
}

// Runs f on the main loop.
void post(std::function<void()> f)
{
    // From a GStreamer thread f is queued and runs later, in the order posted; called on the
    // thread that is running the loop it runs at once. The function object lives on the heap until
    // f has run, and the last lambda frees it. Whatever f captured by pointer may be gone by then,
    // so f has to check it.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()> *>(data))();
            // One run per post; returning anything else would call f again and again.
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(f)),
        [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
}

// Accepts a null object and gives null for a missing member or one that is not an object, so
// lookups can be nested without a test at each level. The result is borrowed from `o`.
JsonObject *objectMember(JsonObject *o, const char *name)
{
    if (!o || !json_object_has_member(o, name))
        return nullptr;
    JsonNode *n = json_object_get_member(o, name);
    return JSON_NODE_HOLDS_OBJECT(n) ? json_node_get_object(n) : nullptr;
}

// A missing member and a null one both come back as an empty string; onText relies on that to
// recognise messages without a transaction.
std::string stringMember(JsonObject *o, const char *name)
{
    if (!o || !json_object_has_member(o, name))
        return std::string();
    const char *s = json_object_get_string_member(o, name);
    return s ? s : "";
}

// Sends a request; `reply` gets the answer with its transaction (for a
// plugin message the event that carries it, not the acknowledgement).
void send(const char *verb, JsonObject *msg, gint64 handle,
          std::function<void(JsonObject *)> reply = nullptr)
{
    // Takes over the caller's reference to `msg`; null stands for a request that has no fields of
    // its own, such as "keepalive" or "detach". Main loop only, since neither the counter nor
    // g_pending is locked.
    if (!msg)
        msg = json_object_new();
    const std::string transaction = "t" + std::to_string(g_nextTransaction++);
    json_object_set_string_member(msg, "janus", verb);
    json_object_set_string_member(msg, "transaction", transaction.c_str());
    // Each level is named only when it exists: "create" carries neither id, "attach" the session,
    // and plugin messages the session and the handle.
    if (g_session)
        json_object_set_int_member(msg, "session_id", g_session);
    if (handle)
        json_object_set_int_member(msg, "handle_id", handle);
    // Requests without a callback leave no entry, so whatever the server answers to them, errors
    // included, is ignored by onText.
    if (reply)
        g_pending[transaction] = std::move(reply);
    // The node takes a reference of its own to the object, so both the node and `msg` have to be
    // released below.
    JsonNode *node = json_node_init_object(json_node_alloc(), msg);
    gchar *text = json_to_string(node, FALSE);
    soup_websocket_connection_send_text(g_socket, text);
    g_free(text);
    json_node_unref(node);
    json_object_unref(msg);
}

// Wraps a plugin request. `body` passes into the message and must not be released by the caller;
// with a null `jsepType` no description is attached and `sdp` is not looked at.
void message(gint64 handle, JsonObject *body, const char *jsepType, const std::string &sdp,
             std::function<void(JsonObject *)> reply)
{
    JsonObject *msg = json_object_new();
    json_object_set_object_member(msg, "body", body);
    if (jsepType) {
        JsonObject *jsep = json_object_new();
        json_object_set_string_member(jsep, "type", jsepType);
        json_object_set_string_member(jsep, "sdp", sdp.c_str());
        json_object_set_object_member(msg, "jsep", jsep);
    }
    send("message", msg, handle, std::move(reply));
}

// One of our candidates to the server on `handle`, once our description
// has gone there (`described`); until then it waits in `pending`.
void trickle(gint64 handle, bool described, std::vector<std::pair<guint, std::string>> *pending,
             guint mline, const std::string &candidate)
{
    // Without a handle there is no one to address, and the candidate is dropped.
    if (!handle)
        return;
    // The server should learn of a candidate only after the description it belongs to, and the ICE
    // agent may find some before that description has been sent.
    if (!described) {
        pending->emplace_back(mline, candidate);
        return;
    }
    JsonObject *msg = json_object_new();
    JsonObject *c = json_object_new();
    json_object_set_string_member(c, "candidate", candidate.c_str());
    json_object_set_int_member(c, "sdpMLineIndex", mline);
    json_object_set_object_member(msg, "candidate", c);
    send("trickle", msg, handle);
}

void sendCandidate(Subscription *sub, guint mline, const std::string &candidate)
{
    // The task that calls this may run after unsubscribe has deleted `sub`, so nothing in it is
    // read before this test.
    if (alive(sub))
        trickle(sub->handle, sub->answered, &sub->pending, mline, candidate);
}

// A subscriber's first picture: "receiving"; a member's, how many of the
// feeds it receives have given one.
void announceReceiving()
{
    if (!g_options.member) {
        say("receiving");
        return;
    }
    // Counts the flags as they are now, not as they were when the task was posted. If two feeds
    // give their first picture before the loop gets round to either task, "receiving 2" is printed
    // twice and "receiving 1" not at all.
    const auto n = std::count_if(g_subs.begin(), g_subs.end(),
                                 [](const Subscription *sub) { return sub->announced.load(); });
    say(("receiving " + std::to_string(n)).c_str());
}

// Called on a streaming thread for each decoded picture. It hands the picture to the subscription,
// measures its delay, counts it and reports the first one. The pulled sample comes with a
// reference that passes to `latest`.
GstFlowReturn onSample(GstAppSink *sink, gpointer data)
{
    auto *sub = static_cast<Subscription *>(data);
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    GstSample *old;
    {
        // Only the pointers are exchanged under the lock; the old picture is released after it, so
        // freeing a frame does not hold the mutex.
        std::lock_guard<std::mutex> lock(sub->mutex);
        old = sub->latest;
        sub->latest = sample;
    }
    if (old)
        gst_sample_unref(old);
    // The sample is now held through `latest`, which only a later onSample or unsubscribe lets go.
    noteStamp(sample);
    ++g_frames;
    // exchange returns the former value, so of all the pictures only the first finds false here
    // and posts.
    if (!sub->announced.exchange(true))
        post(announceReceiving);
    return GST_FLOW_OK;
}

void onPadAdded(GstElement *, GstPad *pad, gpointer data)
{
    // webrtcbin announces its sink pads by this signal too; only source pads carry received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    auto *sub = static_cast<Subscription *>(data);
    // The pad may not have its caps fixed yet, in which case what it could carry is asked for
    // instead.
    GstCaps *caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure *st = caps ? gst_caps_get_structure(caps, 0) : nullptr;
    const char *encoding = st ? gst_structure_get_string(st, "encoding-name") : nullptr;
    // A microphone is decoded as the engine decodes it; nothing plays it.
    const bool audio = encoding && std::string(encoding) == "OPUS";
    // `encoding` points into these caps, so the choice of decoder is made above, before they are
    // released.
    if (caps)
        gst_caps_unref(caps);
    GError *error = nullptr;
    // Anything that is not OPUS is taken to be VP8. BGRx gives the four-byte pixels noteStamp
    // reads. With sync=false the sink passes a picture on as soon as it is decoded, so the delay
    // measured ends at decoding and not at a presentation time. TRUE gives the bin a ghost pad
    // named "sink", which is what gets linked below.
    GstElement *bin = gst_parse_bin_from_description(
        audio ? "rtpopusdepay ! opusdec ! audioconvert ! fakesink sync=false"
              : "rtpvp8depay ! vp8dec ! videoconvert ! video/x-raw,format=BGRx ! "
                "appsink name=vsink sync=false max-buffers=2 drop=true",
        TRUE, &error);
    if (!bin) {
        std::fprintf(stderr, "janus_bare_peer: %s\n", error ? error->message : "no decoder");
        g_clear_error(&error);
        return;
    }
    if (GstElement *sink = gst_bin_get_by_name(GST_BIN(bin), "vsink")) {
        // Installed before the bin is started, so the first picture already finds its callback.
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onSample;
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, sub, nullptr);
        gst_object_unref(sink);
    } else if (!sub->announced.exchange(true)) {
        // The audio branch ends in a fakesink and never reaches onSample, so its subscription
        // counts as receiving once the decoder is built. The shared flag keeps a feed with both
        // audio and video from being announced twice.
        post(announceReceiving);
    }
    // The order matters: the bin joins the pipeline, is brought to its state and only then linked.
    // Media flows as soon as the pads are linked, and a bin that was not running yet would refuse
    // it.
    gst_bin_add(GST_BIN(sub->pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad *in = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
}

void onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data)
{
    auto *sub = static_cast<Subscription *>(data);
    // The string belongs to the signal emission, so it is copied for the task. `sub` is only
    // passed along here; sendCandidate checks it.
    const std::string text = candidate ? candidate : "";
    post([sub, mline, text] { sendCandidate(sub, mline, text); });
}

// Runs on the main loop. An error is reported on stderr, and neither the process nor the pipeline
// is stopped for it.
gboolean onBus(GstBus *, GstMessage *m, gpointer)
{
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
        GError *error = nullptr;
        gst_message_parse_error(m, &error, nullptr);
        std::fprintf(stderr, "janus_bare_peer: %s\n", error ? error->message : "error");
        g_clear_error(&error);
    }
    // Keeps the watch installed; unsubscribe and unpublish remove it by its id.
    return G_SOURCE_CONTINUE;
}

// Has to run before candidates are gathered, so both callers do it before they set the pipeline to
// PLAYING. Each property is looked up first, so an ICE object that lacks one is left as it is.
void restrictIce(GstElement *webrtc)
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
        g_object_set(agent, "upnp", FALSE, "ice-tcp", FALSE, nullptr);
        NiceAddress address;
        nice_address_init(&address);
        // Adding an address limits gathering to that one. If the text is not an address none is
        // added, and libnice then uses the local addresses it finds itself.
        if (nice_address_set_from_string(&address, g_options.iceAddress.c_str()))
            nice_agent_add_local_address(agent, &address);
        // g_object_get handed out references to both the agent and the ICE object, so each is
        // given back.
        g_object_unref(agent);
    }
    gst_object_unref(ice);
}

// The answer, made on a GStreamer thread, goes to the server from the main loop.
void onAnswer(GstPromise *promise, gpointer data)
{
    auto *sub = static_cast<Subscription *>(data);
    const GstStructure *reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription *answer = nullptr;
    // The reply is null when the promise ended without a result; `answer` then stays null and is
    // reported below.
    if (reply)
        gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    // The reply structure goes with the promise, but gst_structure_get has made a copy of the
    // description, so `answer` outlives it.
    gst_promise_unref(promise);
    if (!answer) {
        std::fprintf(stderr, "janus_bare_peer: no answer\n");
        return;
    }
    // The DTLS server, as the engine's receiver is: a client's hello that
    // reaches the server before its ICE is ready waits a second for its
    // retransmission.
    for (guint m = 0; m < gst_sdp_message_medias_len(answer->sdp); ++m) {
        // Changes the answer in place: each "setup:active" becomes "setup:passive", and every
        // other attribute, a "setup" with another value included, stays as it is.
        auto *media = const_cast<GstSDPMedia *>(gst_sdp_message_get_media(answer->sdp, m));
        for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
            const GstSDPAttribute *attr = gst_sdp_media_get_attribute(media, a);
            if (attr->key && std::strcmp(attr->key, "setup") == 0 && attr->value &&
                std::strcmp(attr->value, "active") == 0) {
                GstSDPAttribute passive;
                gst_sdp_attribute_set(&passive, "setup", "passive");
                gst_sdp_media_replace_attribute(media, a, &passive);
            }
        }
    }
    // The altered answer is both applied here and sent below, so that webrtcbin and the server
    // agree on who opens the DTLS handshake. Applying it also starts ICE gathering, whose
    // candidates wait in `pending` until the task below has run.
    g_signal_emit_by_name(sub->webrtc, "set-local-description", answer, nullptr);
    gchar *text = gst_sdp_message_as_text(answer->sdp);
    const std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(answer);
    // `sub` may have been deleted by an unsubscribe between this post and its run, so it is
    // checked before anything is read.
    post([sub, sdp] {
        if (!alive(sub) || !sub->handle)
            return;
        JsonObject *body = json_object_new();
        json_object_set_string_member(body, "request", "start");
        json_object_set_int_member(body, "room", g_options.room);
        message(sub->handle, body, "answer", sdp, nullptr);
        // Has to be set before the loop below. Were it still false, trickle would put each
        // candidate back at the end of the vector being walked.
        sub->answered = true;
        for (const auto &c : sub->pending)
            sendCandidate(sub, c.first, c.second);
        sub->pending.clear();
    });
}

// Called once webrtcbin has processed the server's offer; an answer can only be made from a remote
// description that is in place, so create-answer is chained here and not emitted straight after
// it.
void onOffered(GstPromise *promise, gpointer data)
{
    auto *sub = static_cast<Subscription *>(data);
    gst_promise_unref(promise);
    g_signal_emit_by_name(sub->webrtc, "create-answer", nullptr,
                          gst_promise_new_with_change_func(onAnswer, sub, nullptr));
}

// Builds the receiving side for one offer. From here the work runs through callbacks: onOffered
// asks for an answer, onAnswer sends it, and onPadAdded attaches a decoder to each stream that
// arrives.
void startPeer(Subscription *sub, const std::string &offer)
{
    sub->pipeline = gst_pipeline_new(nullptr);
    sub->webrtc = gst_element_factory_make("webrtcbin", "webrtc");
    if (!sub->webrtc) {
        std::fprintf(stderr, "janus_bare_peer: no webrtcbin\n");
        std::exit(1);
    }
    gst_util_set_object_arg(G_OBJECT(sub->webrtc), "bundle-policy", "max-bundle");
    // The extra reference is the one kept in sub->webrtc and dropped by unsubscribe; the bin takes
    // its own.
    gst_bin_add(GST_BIN(sub->pipeline), GST_ELEMENT(gst_object_ref(sub->webrtc)));
    g_object_set(sub->webrtc, "latency", guint(g_options.latencyMs), nullptr);
    restrictIce(sub->webrtc);
    g_signal_connect(sub->webrtc, "pad-added", G_CALLBACK(onPadAdded), sub);
    g_signal_connect(sub->webrtc, "on-ice-candidate", G_CALLBACK(onIceCandidate), sub);
    GstBus *bus = gst_element_get_bus(sub->pipeline);
    sub->busWatch = gst_bus_add_watch(bus, onBus, nullptr);
    gst_object_unref(bus);
    // Started before the offer is handed over, because webrtcbin carries out negotiation only
    // after it has left the NULL state. The signals are connected by then, so no pad or candidate
    // is missed.
    gst_element_set_state(sub->pipeline, GST_STATE_PLAYING);

    GstSDPMessage *sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    // The description takes over `sdp`, so freeing it below frees both.
    GstWebRTCSessionDescription *desc =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    g_signal_emit_by_name(sub->webrtc, "set-remote-description", desc,
                          gst_promise_new_with_change_func(onOffered, sub, nullptr));
    gst_webrtc_session_description_free(desc);
}

// Sets off a chain of answers on the main loop: "attach" gives a handle, "join" on it brings an
// event with the server's offer, and the offer starts the peer. It returns at once, with only the
// first request sent.
void subscribe(gint64 feed)
{
    auto *sub = new Subscription;
    sub->feed = feed;
    // Listed before anything is sent: the callbacks test alive(), and subscribeToPublishers must
    // find this feed known right away.
    g_subs.push_back(sub);
    JsonObject *attach = json_object_new();
    json_object_set_string_member(attach, "plugin", "janus.plugin.videoroom");
    send("attach", attach, 0, [sub](JsonObject *reply) {
        // An unsubscribe may have come in before this answer, in which case `sub` no longer
        // exists.
        if (!alive(sub))
            return;
        sub->handle = json_object_get_int_member(objectMember(reply, "data"), "id");
        JsonObject *body = json_object_new();
        json_object_set_string_member(body, "request", "join");
        json_object_set_string_member(body, "ptype", "subscriber");
        json_object_set_int_member(body, "room", g_options.room);
        JsonArray *streams = json_array_new();
        JsonObject *stream = json_object_new();
        json_object_set_int_member(stream, "feed", sub->feed);
        json_array_add_object_element(streams, stream);
        json_object_set_array_member(body, "streams", streams);
        message(sub->handle, body, nullptr, std::string(), [sub](JsonObject *event) {
            JsonObject *jsep = objectMember(event, "jsep");
            if (!alive(sub))
                return;
            // A refusal by the room itself, for a feed that is not there for instance, comes as an
            // ordinary event without a jsep, not as an "error". It ends the process, as a run
            // without this feed would measure something else.
            if (!jsep) {
                std::fprintf(stderr, "janus_bare_peer: no offer for feed %lld\n",
                             static_cast<long long>(sub->feed));
                std::exit(1);
            }
            startPeer(sub, stringMember(jsep, "sdp"));
        });
    });
}

// A member's subscriptions to the publishers a VideoRoom event lists.
void subscribeToPublishers(JsonObject *event)
{
    // Called with the answer to our own join and with later events, many of which list no
    // publishers; those, and all events of a peer that is not a member, fall out at the test
    // below.
    JsonObject *data = objectMember(objectMember(event, "plugindata"), "data");
    if (!g_options.member || !data || !json_object_has_member(data, "publishers"))
        return;
    JsonArray *list = json_object_get_array_member(data, "publishers");
    for (guint i = 0; list && i < json_array_get_length(list); ++i) {
        JsonObject *p = json_array_get_object_element(list, i);
        // Zero stands for an entry without an id, which is skipped.
        const gint64 feed =
            p && json_object_has_member(p, "id") ? json_object_get_int_member(p, "id") : 0;
        // Since subscribe() adds to g_subs before it returns, this catches a publisher listed
        // again in a later event as well as one listed twice in the same event.
        const bool known =
            std::any_of(g_subs.begin(), g_subs.end(),
                        [feed](const Subscription *sub) { return sub->feed == feed; });
        if (feed && feed != g_options.feeds.front() && !known)
            subscribe(feed);
    }
}

void unsubscribe()
{
    std::vector<Subscription *> subs;
    // The list is emptied first, so tasks still queued for these subscriptions fail the alive()
    // test when they run.
    subs.swap(g_subs);
    for (Subscription *sub : subs) {
        if (sub->handle)
            send("detach", nullptr, sub->handle);
        if (sub->pipeline) {
            // Going to NULL stops the streaming threads, whose callbacks hold `sub`; `latest` and
            // `sub` may be released only after that.
            gst_element_set_state(sub->pipeline, GST_STATE_NULL);
            g_source_remove(sub->busWatch);
            gst_object_unref(sub->webrtc);
            gst_object_unref(sub->pipeline);
        }
        if (sub->latest)
            gst_sample_unref(sub->latest);
        delete sub;
    }
    // Printed also when there was nothing to tear down, so every "unsubscribe" command gets its
    // reply.
    say("idle");
}

// The one publication: main loop only, but for the source's thread.
struct Publication {
    // Zero until "attach" is answered, as for a subscription.
    gint64 handle = 0;
    GstElement *pipeline = nullptr;
    GstElement *webrtc = nullptr;
    guint busWatch = 0;
    // While false, candidates wait in `pending`; once true, onNegotiationNeeded ignores further
    // requests for an offer.
    bool offered = false; // our offer has gone to the server
    std::vector<std::pair<guint, std::string>> pending;
    std::atomic<bool> connected{false};
    // The stamped source, when the launch line asks for one.
    GstElement *stampSource = nullptr;
    // Taken from the "stamped:<w>x<h>" prefix; both stay zero for any other launch line.
    int width = 0, height = 0;
    // Cleared by the main loop to end the source thread, which tests it before each frame.
    std::atomic<bool> running{false};
    std::thread source;
};
// Null while nothing is published. Posted tasks go through this pointer and not through a captured
// one, so after unpublish they find null and do nothing.
Publication *g_pub = nullptr;

void sendPublisherCandidate(guint mline, const std::string &candidate)
{
    if (g_pub)
        trickle(g_pub->handle, g_pub->offered, &g_pub->pending, mline, candidate);
}

// Bars as a test picture has them, under a fresh stamp each frame, pushed
// live at 30 frames a second with the time they were made.
void runStampedSource(Publication *pub)
{
    // Runs on a thread of its own from publish() until unpublish() clears `running` and joins it,
    // or until the appsrc refuses a buffer. The bars are drawn once; only the stamp is redrawn
    // from frame to frame.
    const int w = pub->width, h = pub->height;
    static const uint32_t bars[] = {0xC0C0C0, 0xC0C000, 0x00C0C0, 0x00C000,
                                    0xC000C0, 0xC00000, 0x0000C0};
    std::vector<uint32_t> picture(size_t(w) * size_t(h));
    for (int y = 0; y < h; ++y) {
        // Integer division splits the row into seven bars. With w = 1280, x = 182 gives 1274 /
        // 1280 = 0, x = 183 gives 1281 / 1280 = 1, and the last x, 1279, gives 8953 / 1280 = 6, so
        // the index stays within the table.
        for (int x = 0; x < w; ++x)
            picture[size_t(y) * size_t(w) + size_t(x)] = bars[x * 7 / w];
    }
    // Integer division makes this 33333 microseconds.
    const auto period = std::chrono::microseconds(1000000 / 30);
    auto due = std::chrono::steady_clock::now();
    uint32_t frame = 0;
    while (pub->running.load()) {
        std::this_thread::sleep_until(due);
        // The next time is counted from the last due time and not from now, so the time spent
        // drawing and pushing does not slow the rate. After a stall the missed frames follow one
        // another without a wait until the schedule is caught up.
        due += period;
        standin::media::Stamp stamp;
        stamp.frame = ++frame;
        stamp.captureUs = standin::media::stampClockUs();
        standin::media::drawStamp(picture.data(), w, h, w, stamp);
        // A copy, because the picture is stamped again for the next frame while the encoder may
        // still be reading this one. The push takes over the buffer, even when it fails.
        GstBuffer *buffer = gst_buffer_new_memdup(picture.data(), picture.size() * 4);
        if (gst_app_src_push_buffer(GST_APP_SRC(pub->stampSource), buffer) != GST_FLOW_OK)
            break;
        // Counts pictures the appsrc accepted, before they are encoded. With a launch line that
        // has its own source nothing is counted here, and the picture count in "cpu" covers only
        // what was decoded.
        ++g_frames;
    }
}

// Called on each change of the connection state. The exchange lets "sending" through once per
// publication, even if the connection drops and comes back.
void onPublisherConnection(GObject *webrtc, GParamSpec *, gpointer data)
{
    auto *pub = static_cast<Publication *>(data);
    GstWebRTCPeerConnectionState state;
    g_object_get(webrtc, "connection-state", &state, nullptr);
    if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED && !pub->connected.exchange(true))
        post([] { say("sending"); });
}

void onPublisherCandidate(GstElement *, guint mline, gchar *candidate, gpointer)
{
    const std::string text = candidate ? candidate : "";
    post([mline, text] { sendPublisherCandidate(mline, text); });
}

// The offer, made on a GStreamer thread, goes to the server from the main
// loop; the server's answer completes the connection.
void onOffer(GstPromise *promise, gpointer data)
{
    auto *pub = static_cast<Publication *>(data);
    const GstStructure *reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription *offer = nullptr;
    if (reply)
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    // As in onAnswer, the offer is a copy and stays valid after the promise is gone.
    gst_promise_unref(promise);
    if (!offer) {
        std::fprintf(stderr, "janus_bare_peer: no offer\n");
        std::exit(1);
    }
    // Starts ICE gathering. The candidates are posted to the main loop and held in `pending` until
    // the offer has been sent from there.
    g_signal_emit_by_name(pub->webrtc, "set-local-description", offer, nullptr);
    gchar *text = gst_sdp_message_as_text(offer->sdp);
    const std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(offer);
    // Captures the text only; the publication is found through g_pub, which is null if "unpublish"
    // came first.
    post([sdp] {
        if (!g_pub)
            return;
        JsonObject *body = json_object_new();
        json_object_set_string_member(body, "request", "joinandconfigure");
        json_object_set_string_member(body, "ptype", "publisher");
        json_object_set_int_member(body, "room", g_options.room);
        json_object_set_int_member(body, "id", g_options.feeds.front());
        json_object_set_string_member(body, "display", "bare publisher");
        message(g_pub->handle, body, "offer", sdp, [](JsonObject *event) {
            JsonObject *jsep = objectMember(event, "jsep");
            // A refusal by the room arrives as an event without a jsep. The whole event is
            // printed, since the reason is inside it, and the process ends.
            if (!jsep || !g_pub) {
                JsonNode *node = json_node_init_object(json_node_alloc(), event);
                gchar *said = json_to_string(node, FALSE);
                std::fprintf(stderr, "janus_bare_peer: the server took no offer: %s\n", said);
                g_free(said);
                json_node_unref(node);
                std::exit(1);
            }
            // The answer to the join lists the publishers already in the room; for a peer that is
            // not a member this does nothing.
            subscribeToPublishers(event);
            GstSDPMessage *answer = nullptr;
            gst_sdp_message_new_from_text(stringMember(jsep, "sdp").c_str(), &answer);
            GstWebRTCSessionDescription *desc =
                gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, answer);
            g_signal_emit_by_name(g_pub->webrtc, "set-remote-description", desc, nullptr);
            gst_webrtc_session_description_free(desc);
        });
        // Set before the loop, so that the waiting candidates are sent and not queued again in the
        // vector being walked.
        g_pub->offered = true;
        for (const auto &c : g_pub->pending)
            sendPublisherCandidate(c.first, c.second);
        g_pub->pending.clear();
    });
}

void onNegotiationNeeded(GstElement *webrtc, gpointer data)
{
    auto *pub = static_cast<Publication *>(data);
    // webrtcbin may ask again later; once the offer has gone out no further one is made.
    if (pub->offered)
        return;
    g_signal_emit_by_name(webrtc, "create-offer", nullptr,
                          gst_promise_new_with_change_func(onOffer, pub, nullptr));
}

// Counts the RTP that goes into webrtcbin at one of its sink pads.
gboolean countSent(GstElement *, GstPad *pad, gpointer)
{
    // A payloader may push single packets or whole lists, so the probe covers both. A list of five
    // packets adds five to the packet count and the sum of their sizes to the bytes; each size is
    // the whole RTP packet, header included.
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        [](GstPad *, GstPadProbeInfo *info, gpointer) {
            if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
                GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
                g_packetsSent += gst_buffer_list_length(list);
                g_bytesSent += gst_buffer_list_calculate_size(list);
            } else {
                ++g_packetsSent;
                g_bytesSent += gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
            }
            return GST_PAD_PROBE_OK;
        },
        nullptr, nullptr);
    // Tells the iteration to go on to the next sink pad, so audio and video are both counted.
    return TRUE;
}

void publish()
{
    // One publication at a time: a second "publish" is ignored.
    if (g_pub)
        return;
    g_pub = new Publication;
    JsonObject *attach = json_object_new();
    json_object_set_string_member(attach, "plugin", "janus.plugin.videoroom");
    // The pipeline is built only when the handle has arrived, as the offer and the candidates are
    // addressed to it.
    send("attach", attach, 0, [](JsonObject *reply) {
        g_pub->handle = json_object_get_int_member(objectMember(reply, "data"), "id");
        // The room is made by its first publisher, as the engine does (an
        // answer that it exists is as good).
        JsonObject *create = json_object_new();
        json_object_set_string_member(create, "request", "create");
        json_object_set_int_member(create, "room", g_options.room);
        json_object_set_int_member(create, "publishers", 256);
        // Sent without a callback, so a refusal because the room exists is passed over. It goes
        // out on the same socket before the "joinandconfigure" of onOffer, so the room is there by
        // the time we join.
        message(g_pub->handle, create, nullptr, std::string(), nullptr);
        std::string launch = g_options.launch;
        const std::string stamped = "stamped:";
        if (launch.compare(0, stamped.size(), stamped) == 0) {
            // For "stamped:640x360 ! vp8enc ! rtpvp8pay" the first space is at 15: the sizes are
            // read from "640x360", and the rest, " ! vp8enc ! rtpvp8pay", is put behind the appsrc
            // description. Without a space nothing is appended.
            const size_t end = launch.find(' ');
            std::sscanf(launch.c_str() + stamped.size(), "%dx%d", &g_pub->width, &g_pub->height);
            launch = "appsrc name=stamped is-live=true format=time do-timestamp=true "
                     "caps=video/x-raw,format=BGRx,width=" +
                     std::to_string(g_pub->width) + ",height=" + std::to_string(g_pub->height) +
                     ",framerate=30/1" + (end == std::string::npos ? "" : launch.substr(end));
        }
        GError *error = nullptr;
        g_pub->pipeline = gst_parse_launch(
            (launch + " ! webrtcbin name=webrtc bundle-policy=max-bundle").c_str(), &error);
        // The parser can return a pipeline and report an error as well, so either one ends the
        // process.
        if (!g_pub->pipeline || error) {
            std::fprintf(stderr, "janus_bare_peer: %s\n", error ? error->message : "no pipeline");
            std::exit(1);
        }
        // Both lookups return references that unpublish gives back; the second is null unless the
        // launch line holds an element named "stamped".
        g_pub->webrtc = gst_bin_get_by_name(GST_BIN(g_pub->pipeline), "webrtc");
        g_pub->stampSource = gst_bin_get_by_name(GST_BIN(g_pub->pipeline), "stamped");
        restrictIce(g_pub->webrtc);
        // Linking the launch line has already requested the sink pads, so they can be probed here,
        // and their transceivers exist for the loop below.
        gst_element_foreach_sink_pad(g_pub->webrtc, countSent, nullptr);
        GArray *transceivers = nullptr;
        g_signal_emit_by_name(g_pub->webrtc, "get-transceivers", &transceivers);
        // Set before the pipeline starts, so that the offer says we send only and the server does
        // not expect to send media back on these lines.
        for (guint i = 0; transceivers && i < transceivers->len; ++i)
            g_object_set(g_array_index(transceivers, GstWebRTCRTPTransceiver *, i), "direction",
                         GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
        if (transceivers)
            g_array_unref(transceivers);
        // The handlers are connected before PLAYING, because starting the pipeline is what leads
        // webrtcbin to ask for the first offer.
        g_signal_connect(g_pub->webrtc, "on-negotiation-needed", G_CALLBACK(onNegotiationNeeded),
                         g_pub);
        g_signal_connect(g_pub->webrtc, "on-ice-candidate", G_CALLBACK(onPublisherCandidate),
                         g_pub);
        g_signal_connect(g_pub->webrtc, "notify::connection-state",
                         G_CALLBACK(onPublisherConnection), g_pub);
        GstBus *bus = gst_element_get_bus(g_pub->pipeline);
        g_pub->busWatch = gst_bus_add_watch(bus, onBus, nullptr);
        gst_object_unref(bus);
        gst_element_set_state(g_pub->pipeline, GST_STATE_PLAYING);
        // Started after the pipeline, since an appsrc that is not running refuses buffers and the
        // thread would leave at its first push. `running` is set before the thread is made, or its
        // loop might end before the first frame.
        if (g_pub->stampSource) {
            g_pub->running = true;
            g_pub->source = std::thread(runStampedSource, g_pub);
        }
    });
}

void unpublish()
{
    Publication *pub = g_pub;
    // Cleared first, so tasks still queued for this publication find none. This also makes a call
    // without a publication harmless, which main relies on.
    g_pub = nullptr;
    if (!pub)
        return;
    // The thread uses both `pub` and the appsrc, so it is joined before either is torn down.
    pub->running = false;
    if (pub->source.joinable())
        pub->source.join();
    if (pub->handle)
        send("detach", nullptr, pub->handle);
    if (pub->pipeline) {
        // Stops the GStreamer threads that call back with `pub` before the references and `pub`
        // itself are released.
        gst_element_set_state(pub->pipeline, GST_STATE_NULL);
        g_source_remove(pub->busWatch);
        gst_object_unref(pub->webrtc);
        if (pub->stampSource)
            gst_object_unref(pub->stampSource);
        gst_object_unref(pub->pipeline);
    }
    delete pub;
}

// Sorts what the server sends into three kinds: candidates, events nobody asked for, and answers
// to our requests. Answers are matched by transaction and go to the callback that send() stored.
// Text that is not a JSON object is ignored.
void onText(SoupWebsocketConnection *, gint type, GBytes *bytes, gpointer)
{
    if (type != SOUP_WEBSOCKET_DATA_TEXT)
        return;
    gsize size = 0;
    const auto *data = static_cast<const gchar *>(g_bytes_get_data(bytes, &size));
    JsonParser *parser = json_parser_new();
    if (!json_parser_load_from_data(parser, data, gssize(size), nullptr) ||
        !JSON_NODE_HOLDS_OBJECT(json_parser_get_root(parser))) {
        g_object_unref(parser);
        return;
    }
    // Borrowed from the parser and gone when it is released at the end, so callbacks must copy
    // whatever they keep.
    JsonObject *msg = json_node_get_object(json_parser_get_root(parser));
    const std::string verb = stringMember(msg, "janus");
    const std::string transaction = stringMember(msg, "transaction");
    if (verb == "trickle") {
        JsonObject *c = objectMember(msg, "candidate");
        // The handle it is for is its sender.
        const gint64 sender =
            json_object_has_member(msg, "sender") ? json_object_get_int_member(msg, "sender") : 0;
        // One socket serves every handle, so the sender decides which webrtcbin gets the
        // candidate. If none matches, or its peer is not built yet, the candidate is dropped.
        GstElement *webrtc = g_pub && g_pub->handle == sender ? g_pub->webrtc : nullptr;
        for (Subscription *sub : g_subs)
            if (sub->handle == sender)
                webrtc = sub->webrtc;
        // "completed" marks the end of the server's candidates and carries none itself.
        if (webrtc && c && !json_object_has_member(c, "completed"))
            g_signal_emit_by_name(webrtc, "add-ice-candidate",
                                  guint(json_object_get_int_member(c, "sdpMLineIndex")),
                                  stringMember(c, "candidate").c_str());
    } else if (verb == "event" && transaction.empty()) {
        // A publisher that came after us, told on our publisher's handle.
        const gint64 sender =
            json_object_has_member(msg, "sender") ? json_object_get_int_member(msg, "sender") : 0;
        // Events on a subscription's handle are not about new publishers and are left alone.
        if (g_pub && sender == g_pub->handle)
            subscribeToPublishers(msg);
    } else if (verb != "ack" && !transaction.empty()) {
        // An "ack" is kept out by the test above, so the callback stays stored until the event
        // that carries the real answer.
        const auto it = g_pending.find(transaction);
        if (it != g_pending.end()) {
            // Taken out of the map before it runs: the callback sends further requests that add to
            // the map, and an answer is to be handled only once.
            auto reply = std::move(it->second);
            g_pending.erase(it);
            // Fatal only for requests whose answer is awaited. The message is printed with its
            // length, as the bytes need not end in a zero.
            if (verb == "error") {
                std::fprintf(stderr, "janus_bare_peer: refused: %.*s\n", int(size), data);
                std::exit(1);
            }
            reply(msg);
        }
    }
    g_object_unref(parser);
}

double cpuMs()
{
    timespec ts{};
    // Covers user and system time of all threads of the process, GStreamer's included. For
    // example, 2 s and 500000000 ns give 2500 ms.
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

gboolean onStdin(GIOChannel *channel, GIOCondition, gpointer)
{
    gchar *line = nullptr;
    gsize length = 0;
    // End of input or a read error ends the main loop; main then takes everything down in order.
    if (g_io_channel_read_line(channel, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
        g_main_loop_quit(g_loop);
        return G_SOURCE_REMOVE;
    }
    // g_strstrip trims in place and returns the same pointer, so the copy is made before the line
    // is freed.
    const std::string command = g_strstrip(line);
    g_free(line);
    if (command == "subscribe") {
        // Ignored while any subscription stands, so that a repeated command does not receive the
        // same feeds twice.
        if (g_subs.empty())
            for (gint64 feed : g_options.feeds)
                subscribe(feed);
    } else if (command == "unsubscribe") {
        unsubscribe();
    } else if (command == "publish") {
        publish();
    } else if (command == "latency") {
        std::vector<int64_t> delays;
        {
            // Swapping leaves an empty list for the next period and keeps the sorting outside the
            // lock, so streaming threads do not wait for it.
            std::lock_guard<std::mutex> lock(g_delaysMutex);
            delays.swap(g_delays);
        }
        std::sort(delays.begin(), delays.end());
        // Picks an element of the sorted list, rounding the index down, and turns microseconds
        // into milliseconds. With 100 delays the median is index 49 (0.5 * 99 = 49.5) and the 95th
        // percentile index 94 (94.05). An empty list gives -1.
        auto at = [&](double q) {
            return delays.empty() ? -1.0
                                  : double(delays[size_t(q * double(delays.size() - 1))]) / 1000;
        };
        char text[96];
        std::snprintf(text, sizeof text, "latency %.2f %.2f %zu", at(0.5), at(0.95), delays.size());
        say(text);
    } else if (command == "cpu") {
        char text[128];
        // These totals run from the start of the process and are never reset; a rate comes from
        // the difference of two replies.
        std::snprintf(text, sizeof text, "cpu %.3f %llu %llu %llu", cpuMs(), g_frames.load(),
                      g_packetsSent.load(), g_bytesSent.load());
        say(text);
    }
    return G_SOURCE_CONTINUE;
}

void onConnected(GObject *source, GAsyncResult *result, gpointer)
{
    GError *error = nullptr;
    g_socket = soup_session_websocket_connect_finish(SOUP_SESSION(source), result, &error);
    if (!g_socket) {
        std::fprintf(stderr, "janus_bare_peer: %s\n", error ? error->message : "no socket");
        std::exit(1);
    }
    // Zero lifts the size limit on incoming messages, which would otherwise close the connection
    // on a large one.
    soup_websocket_connection_set_max_incoming_payload_size(g_socket, 0);
    g_signal_connect(g_socket, "message", G_CALLBACK(onText), nullptr);
    send("create", nullptr, 0, [](JsonObject *reply) {
        g_session = json_object_get_int_member(objectMember(reply, "data"), "id");
        // The session outlives the server's 60 s timeout, as the engine's does.
        g_timeout_add_seconds(
            15,
            [](gpointer) -> gboolean {
                send("keepalive", nullptr, 0);
                return G_SOURCE_CONTINUE;
            },
            nullptr);
        // Commands are read only once the session exists, since each of them sends requests that
        // need its id. Lines written earlier wait in the pipe until then, and "ready" tells the
        // other side that they are heard.
        GIOChannel *in = g_io_channel_unix_new(0);
        g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), onStdin, nullptr);
        // The watch holds its own reference to the channel.
        g_io_channel_unref(in);
        say("ready");
    });
}

} // namespace

int main(int argc, char **argv)
{
    g_options.member = argc > 1 && std::string(argv[1]) == "member";
    g_options.publisher = g_options.member || (argc > 1 && std::string(argv[1]) == "publish");
    // Index of the URL: the words "publish" and "member" shift the other arguments by one. A
    // publisher thus needs argc of at least 7, a subscriber at least 5.
    const int at = g_options.publisher ? 2 : 1;
    if (argc < at + (g_options.publisher ? 5 : 4)) {
        std::fprintf(stderr,
                     "usage: %s <ws url> <room> <feed> <ICE address> [latency ms]\n"
                     "       %s publish|member <ws url> <room> <id> <ICE address> <launch line>\n",
                     argv[0], argv[0]);
        return 2;
    }
    g_options.url = argv[at];
    g_options.room = std::atoll(argv[at + 1]);
    // "12,34" becomes the feeds 12 and 34: atoll stops at the comma, and the next round starts
    // behind it. The last number moves f to the end of the text, which ends the loop.
    for (const char *f = argv[at + 2]; *f;) {
        g_options.feeds.push_back(std::atoll(f));
        const char *comma = std::strchr(f, ',');
        f = comma ? comma + 1 : f + std::strlen(f);
    }
    g_options.iceAddress = argv[at + 3];
    // The fifth argument is the launch line for a publisher and the latency for a subscriber, so a
    // member's own subscriptions run with the default latency.
    if (g_options.publisher)
        g_options.launch = argv[at + 4];
    else if (argc > at + 4)
        g_options.latencyMs = std::atoi(argv[at + 4]);
    gst_init(&argc, &argv);
    g_loop = g_main_loop_new(nullptr, FALSE);
    g_soup = soup_session_new();
    SoupMessage *request = soup_message_new("GET", g_options.url.c_str());
    const char *protocols[] = {"janus-protocol", nullptr};
    // Only begins the connection; the handshake and all that follows happen in callbacks once the
    // main loop runs.
    soup_session_websocket_connect_async(g_soup, request, nullptr, const_cast<char **>(protocols),
                                         G_PRIORITY_DEFAULT, nullptr, onConnected, nullptr);
    g_object_unref(request);
    g_main_loop_run(g_loop);
    // Guarded so that no "idle" is printed when nothing was subscribed.
    if (!g_subs.empty())
        unsubscribe();
    unpublish();
    // Comes after the detaches that unsubscribe and unpublish send, and before the socket is
    // closed, as all of them go through it.
    if (g_socket && g_session)
        send("destroy", nullptr, 0);
    if (g_socket) {
        soup_websocket_connection_close(g_socket, SOUP_WEBSOCKET_CLOSE_NORMAL, nullptr);
        g_object_unref(g_socket);
    }
    g_object_unref(g_soup);
    g_main_loop_unref(g_loop);
    return 0;
}
