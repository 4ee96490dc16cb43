#ifndef STANDIN_MEDIA_WEBRTC_PEER_P_H
#define STANDIN_MEDIA_WEBRTC_PEER_P_H

// The inside of WebRtcPeer, shared by the files that make it up, one concern
// each: webrtc_peer.cpp (the connection and its negotiation),
// webrtc_peer_send.cpp (the sender's pipeline), webrtc_peer_receive.cpp
// (what arrives), webrtc_peer_ice.cpp (ICE and what it was allowed),
// webrtc_peer_feedback.cpp (REMB and the bitrate), webrtc_peer_data.cpp
// (the data channel), webrtc_peer_stats.cpp (get-stats).

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gst/gst.h>
#include <gst/webrtc/webrtc.h>

#include "media/owned.h"
#include "pipeline.h"
#include "video_codec.h"
#include "webrtc_peer.h"

STANDIN_GLIB_OWNS_REF(GstWebRTCDataChannel, g_object_unref, g_object_ref)
STANDIN_GLIB_OWNS(GstWebRTCSessionDescription, gst_webrtc_session_description_free)
STANDIN_GLIB_OWNS(GstWebRTCICE, gst_object_unref)

namespace standin {
namespace media {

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
    glib::Owned<GstSample> decoded;
    uint64_t decodedCount = 0;
    std::string wireVideo; // the codec on the wire, under `mutex`
    bool rejected = false; // a stream the answer did not take, under `mutex`

    // Where the network's impairment acts, and what it is; under `mutex`.
    std::vector<glib::Owned<GstElement>> impairs;
    Impairment impairment;

    std::atomic<int> requested{0};
    std::atomic<int> applied{0};
    std::atomic<int> estimate{0};
    std::atomic<bool> watchingFeedback{false};
    std::atomic<uint64_t> packetsIn{0};
    glib::Owned<GstWebRTCDataChannel> channel; // under `mutex`
    bool channelOpen = false;
    std::vector<std::string> unsent;

    ~Impl();

    void shutdown();
    void addImpairment(glib::Owned<GstElement> netsim);
    void pushVideo(const Frame &frame);
    Callbacks current();
    void fail(const std::string &why);
    void noteCandidate(const std::string &summary);
    void applyBitrate();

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

// GLib callbacks hold the connection weakly: one that runs after it is gone
// does nothing.
using WeakImpl = std::weak_ptr<WebRtcPeer::Impl>;

inline WeakImpl *newWeak(const std::shared_ptr<WebRtcPeer::Impl> &impl)
{
    return new WeakImpl(impl);
}

inline void deleteWeak(gpointer data, GClosure *)
{
    delete static_cast<WeakImpl *>(data);
}

inline void deleteWeakPlain(gpointer data)
{
    delete static_cast<WeakImpl *>(data);
}

inline std::shared_ptr<WebRtcPeer::Impl> lockWeak(gpointer data)
{
    return static_cast<WeakImpl *>(data)->lock();
}

// The sender's pipeline (webrtc_peer_send.cpp): its launch description, the
// microphone's audio into its appsrc, and the device's frames into its
// encoder.
bool senderDescription(const WebRtcPeerOptions &o, std::string *description, std::string *why);
std::shared_ptr<VideoSource> makeSendFeed(std::shared_ptr<VideoSource> source,
                                          std::weak_ptr<WebRtcPeer::Impl> impl);

// ICE (webrtc_peer_ice.cpp).
std::string candidateSummary(const std::string &candidate);
void onIceCandidate(GstElement *, guint mline, gchar *candidate, gpointer data);

// What arrives (webrtc_peer_receive.cpp).
void onPadAdded(GstElement *, GstPad *pad, gpointer data);

// REMB (webrtc_peer_feedback.cpp).
void onConnectionState(GObject *, GParamSpec *, gpointer data);

// The data channel (webrtc_peer_data.cpp).
void onDataChannel(GstElement *, GstWebRTCDataChannel *channel, gpointer data);

} // namespace media
} // namespace standin

#endif
