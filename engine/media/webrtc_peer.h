#ifndef STANDIN_MEDIA_WEBRTC_PEER_H
#define STANDIN_MEDIA_WEBRTC_PEER_H

// One WebRTC connection on GStreamer's webrtcbin, seen from outside in plain
// C++: SDP texts, ICE candidates, callbacks, decoded pictures and levels.
// The signalling that carries the texts lives elsewhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frame.h"
#include "impairment.h"

namespace standin {
namespace media {

struct WebRtcPeerOptions {
    // A sender offers its streams; a receiver answers an offer.
    enum Role { Sender, Receiver } role = Sender;
    // Sender of a camera or screen: the frames of `video`, the device's one
    // capture (what its preview and loopback copy show), as it makes them,
    // encoded with `codec`.
    std::shared_ptr<VideoSource> video;
    orvo::lyn::VideoCodec codec = orvo::lyn::codec_vp8;
    // Sender of a microphone: what its path encodes (Opus), relayed as it is.
    AudioRelay sentAudio;
    // Receiver: a microphone's audio, as it arrives (Opus), goes here for
    // the playout to decode, mix and measure.
    AudioRelay receivedAudio;
    // A data channel: a sender opens it; a receiver opens its own as well,
    // which a server relaying data may need before it relays any.
    bool data = false;
    int bitrate = 500000; // bits per second
    // The only local address ICE gathers on; empty: every interface the
    // ICE agent finds (loopback excluded).
    std::string iceAddress;
    // Receiver: the jitter buffer's latency.
    int latencyMs = 40;
    // What the network does to the RTP packets: a sender's before they
    // enter webrtcbin, a receiver's as they leave it.
    Impairment impairment;
};

// What get-stats says about one stream, by direction.
struct PeerStreamStats {
    bool video = false; // by clock rate (90 kHz): the kinds webrtcbin reports are unreliable
    bool outbound = false;
    uint64_t bytes = 0;
    uint64_t packets = 0;
    int64_t packetsLost = 0;
    double jitter = 0;     // seconds
    double roundTrip = -1; // seconds, -1 when unknown
    int bitrate = 0;       // bits per second over the last interval
};

class WebRtcPeer : public DecodedPictures
{
public:
    // Called on GStreamer's threads: the receiver of them moves them to its own.
    struct Callbacks {
        // "offer" or "answer", and its SDP text, once set as the local one.
        std::function<void(const std::string &type, const std::string &sdp)> description;
        std::function<void(int mline, const std::string &candidate)> candidate;
        std::function<void(const std::string &why)> failed;
        // A message on any data channel of the connection, text or binary,
        // at its whole length, with the label of the channel it came on.
        std::function<void(const std::string &label, const std::string &message)> data;
    };

    static std::shared_ptr<WebRtcPeer> create(const WebRtcPeerOptions &options, Callbacks callbacks,
                                              std::string *why);
    ~WebRtcPeer() override;
    WebRtcPeer(const WebRtcPeer &) = delete;
    WebRtcPeer &operator=(const WebRtcPeer &) = delete;

    // The other side's description; an offer is answered (see Callbacks).
    void setRemoteDescription(const std::string &type, const std::string &sdp);
    void addRemoteCandidate(int mline, const std::string &candidate);

    // Receiver: the newest decoded picture, held by *frame if newer than
    // frame->seq; false if there is none newer.
    bool latest(Frame *frame) const override;
    uint64_t framesDecoded() const override;
    // Receiver: RTP packets that came out of the jitter buffers.
    uint64_t packetsReceived() const;
    // The video codec on the wire ("VP8", "H264", "VP9"), as the answer
    // (sender) or the arriving stream (receiver) says; empty before.
    std::string videoCodec() const;
    // Sender: the frames handed to the encoder so far.
    uint64_t framesSent() const;
    // Changes what the network does to this connection's packets, live.
    void setImpairment(const Impairment &impairment);
    // Sender: the video encoder's target, bits per second. The lower of
    // this and the receiver's estimate (REMB) is applied.
    void setBitrate(int bitsPerSecond);
    int appliedBitrate() const;
    // The newest receiver estimate from RTCP, 0 before one came.
    int estimatedBitrate() const;
    // Whether the other side took every stream offered (false once its
    // answer rejected one, a codec it does not carry for one).
    bool accepted() const;
    // Sends a message on the data channel, once it is open (until then a
    // few wait), as text if it is UTF-8 without a NUL and as binary
    // otherwise; false, with the reason, without a channel, when it is
    // larger than the channel carries or the channel refuses it.
    bool sendData(const std::string &message, std::string *why);
    // webrtcbin's statistics, normalised; waits (bounded) for them.
    std::vector<PeerStreamStats> stats(int timeoutMs = 1000);

    struct Impl;

private:
    WebRtcPeer() = default;
    std::shared_ptr<Impl> impl_;
};

// A received camera or screen as a video source: the newest picture that
// `pictures()` decoded, at the size it comes in; black while it gives none.
// The stamp of every picture it draws is read (a test picture's, see
// stamp.h); the first one is logged, with `label`, once.
std::shared_ptr<VideoSource>
makeReceivedSource(std::function<std::shared_ptr<DecodedPictures>()> pictures, int width,
                   int height, int fps, const std::string &label);

// What the stamps of the pictures a received source drew told.
struct ReceivedStamps {
    uint64_t read = 0; // pictures drawn whose stamp read back (a repeat once)
    uint32_t first = 0, last = 0;
    uint64_t steps = 0;                          // from one such picture to the next
    uint64_t unitSteps = 0;                      // of them, to the very next frame
    uint64_t backwards = 0;                      // of them, to an older frame
    int64_t firstDelayUs = -1, lastDelayUs = -1; // from capture to drawing
    uint64_t lastCaptureUs = 0;
};
// False if `source` is not a received source.
bool receivedStamps(const std::shared_ptr<VideoSource> &source, ReceivedStamps *out);
// Forgets what was read (a new subscription starts), so that its first
// picture is told again.
void restartStamps(const std::shared_ptr<VideoSource> &source);

// Creates and drops one DTLS element on a thread of its own, so that the
// first real connection does not pay for the DTLS library's start. Returns
// at once; finishWarmUp waits for it (the engine's uninit does, so that a
// process that ends at once never ends under it).
void warmUpWebRtc();

// Every ICE candidate the process's connections offered, were offered or
// used (webrtcbin's statistics of the pair), as "<transport> <address>"
// ("udp 10.0.0.1"), each once.
std::vector<std::string> candidatesSeen();
// What the ICE agents allowed when their statistics were asked, each
// distinct one once: "upnp off, tcp off" as the engine sets them.
std::vector<std::string> iceAgentsSeen();
void finishWarmUp();

} // namespace media
} // namespace standin

#endif
