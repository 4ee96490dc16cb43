/*
 * Turns webrtcbin's statistics into one PeerStreamStats for each RTP stream sent or received.
 * stats() blocks its caller until the promise is answered or the timeout passes; the answer is
 * copied into a StatsWait shared by both sides. The reply is then walked twice, first to index
 * codecs and round trips, then to build the results from them. On the way it also adds the live
 * ICE agent's settings and the candidates to the process-wide record.
 */
#include "webrtc_peer_p.h"

#include <chrono>
#include <functional>
#include <map>

#include "core/one_shot.h"
#include "media/owned.h"

namespace standin {
namespace media {

namespace {

// Owned jointly by the waiting caller and the promise, so an answer that comes after the timeout
// still writes into live memory. `reply` may be read only once `answered` has been seen set.
struct StatsWait {
    OneShot answered;
    glib::Owned<GstStructure> reply; // written before `answered` is set
};

double doubleField(const GstStructure *s, const char *name, double fallback)
{
    double v;
    return gst_structure_get_double(s, name, &v) ? v : fallback;
}

// GStreamer's getters demand the exact type: the 64-bit one fails on a 32-bit field, so both are
// tried. A missing field reads as 0.
uint64_t uintField(const GstStructure *s, const char *name)
{
    guint64 v = 0;
    if (gst_structure_get_uint64(s, name, &v))
        return v;
    guint u = 0;
    return gst_structure_get_uint(s, name, &u) ? u : 0;
}

// Signed, because RTP's count of lost packets can go negative when duplicates arrive.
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
            glib::Owned<GstPromise> made(p); // the reference it was made with
            auto *w = static_cast<std::shared_ptr<StatsWait> *>(data)->get();
            // The reply belongs to the promise, which is released as this callback ends, hence the
            // copy. Without a reply the wait still ends, and stats() returns at once instead of
            // running into the timeout.
            if (const GstStructure *reply = gst_promise_get_reply(p))
                w->reply.reset(gst_structure_copy(reply));
            w->answered.set();
        },
        new std::shared_ptr<StatsWait>(wait),
        [](gpointer data) { delete static_cast<std::shared_ptr<StatsWait> *>(data); });
    g_signal_emit_by_name(impl_->webrtc, "get-stats", nullptr, promise);
    std::vector<PeerStreamStats> out;
    // A timeout and a missing reply both give an empty list, which looks the same as a connection
    // without RTP streams.
    if (!wait->answered.waitFor(std::chrono::milliseconds(timeoutMs)) || !wait->reply)
        return out;
    const GstStructure *all = wait->reply.get();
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
                // Fields that are not structures, or that have no stats type, are passed over.
                if (GST_VALUE_HOLDS_STRUCTURE(v) &&
                    gst_structure_get(gst_value_get_structure(v), "type",
                                      GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr))
                    fn(type, gst_value_get_structure(v));
            }
        };
    // A stream's report may come before the codec or round trip it refers to, so these are
    // collected in a pass of their own.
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
                impl_->noteCandidate(std::string(protocol ? protocol : "unknown") + " " + address);
        }
        if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
            const char *local = gst_structure_get_string(s, "local-id");
            // Filed under the id of the local stream the remote end reports on; -1 marks a report
            // without a time.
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
        // Video is told from audio by the clock rate: 90000 for the video codecs, 48000 for Opus.
        // A stream whose codec is not known counts as not video.
        st.video = codec && clockRates.count(codec) && clockRates[codec] == 90000;
        st.bytes = uintField(s, st.outbound ? "bytes-sent" : "bytes-received");
        st.packets = uintField(s, st.outbound ? "packets-sent" : "packets-received");
        st.packetsLost = intField(s, "packets-lost");
        st.jitter = doubleField(s, "jitter", 0);
        // If a remote-inbound report named "out" as its local id with 0.04, the stream whose own
        // id is "out" gets 0.04. Should both keys match, the one from "remote-id" stays.
        for (const char *key : {"id", "remote-id"}) {
            const char *ref = gst_structure_get_string(s, key);
            if (ref && roundTrips.count(ref))
                st.roundTrip = roundTrips[ref];
        }
        out.push_back(st);
    });
    return out;
}

} // namespace media
} // namespace standin
