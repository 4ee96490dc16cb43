/*
 * Fits the video encoder's bitrate to what the receiver reports it can take. A connection state
 * change leads to watchFeedback, which hooks onFeedback to the RTP session once; each usable REMB
 * then updates `estimate`, and applyBitrate combines it with the `requested` rate. These values
 * are atomics, because RTP callbacks and callers of setBitrate reach them from different threads.
 */
#include "webrtc_peer_p.h"

#include <algorithm>
#include <limits>

namespace standin {
namespace media {

void onConnectionState(GObject *, GParamSpec *, gpointer data)
{
    if (auto self = lockWeak(data))
        self->watchFeedback();
}

namespace {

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
        // Bytes 0x0B 0xD0 0x90 give exponent 2 and mantissa 250000, so 250000 << 2 = 1000000 bits
        // per second.
        const unsigned exp = map.data[5] >> 2;
        const uint64_t mantissa =
            (uint64_t(map.data[5] & 3) << 16) | (uint64_t(map.data[6]) << 8) | map.data[7];
        // The exponent can reach 63, so the shift is capped at 40: an 18-bit mantissa then needs
        // at most 58 bits and cannot overflow before it is clamped to int.
        bitrate = int(std::min<uint64_t>(uint64_t(std::numeric_limits<int>::max()),
                                         mantissa << std::min(exp, 40u)));
    }
    gst_buffer_unmap(fci, &map);
    auto self = lockWeak(data);
    // Anything that was not a REMB left `bitrate` at 0, and the earlier estimate stands.
    if (!self || bitrate <= 0)
        return;
    self->estimate.store(bitrate);
    self->applyBitrate();
}

} // namespace

// The lower of request and estimate wins, with a floor of 20000; an estimate of 0 means none has
// come yet. A request of 2000000 with an estimate of 1000000 gives 1000000. An unchanged rate is
// not sent to the encoder again.
void WebRtcPeer::Impl::applyBitrate()
{
    const int want = requested.load();
    const int remb = estimate.load();
    const int rate = std::max(20000, remb > 0 ? std::min(want, remb) : want);
    if (rate == applied.load())
        return;
    applied.store(rate);
    setEncoderBitrate(venc, kind, rate);
}

// May run on several state changes: it returns quietly until rtpbin and its session exist, and the
// exchange lets just one caller connect the handler, even if two arrive together.
void WebRtcPeer::Impl::watchFeedback()
{
    if (watchingFeedback.load())
        return;
    glib::Owned<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin"));
    if (!rtpbin)
        return;
    glib::Owned<GObject> session;
    g_signal_emit_by_name(rtpbin.get(), "get-internal-session", 0u, session.out());
    // The session exists once the connection is being made.
    if (session && !watchingFeedback.exchange(true))
        g_signal_connect_data(session.get(), "on-feedback-rtcp", G_CALLBACK(onFeedback),
                              newWeak(shared_from_this()), deleteWeak, GConnectFlags(0));
}

// setBitrate(0) stores 1000, which applyBitrate then raises to its own floor of 20000.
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

} // namespace media
} // namespace standin
