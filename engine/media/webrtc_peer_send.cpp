#include "webrtc_peer_p.h"

#include <algorithm>

#include <gst/app/gstappsrc.h>

#include "audio_path.h"
#include "netsim.h"

namespace standin {
namespace media {

namespace {

// Payload numbers of the offers a sender makes; the receiver takes what
// the offer it answers says.
constexpr int kVideoPayload = 96;
constexpr int kAudioPayload = 111;

} // namespace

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

namespace {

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

} // namespace

std::shared_ptr<VideoSource> makeSendFeed(std::shared_ptr<VideoSource> source,
                                          std::weak_ptr<WebRtcPeer::Impl> impl)
{
    return std::make_shared<SendFeed>(std::move(source), std::move(impl));
}

void WebRtcPeer::Impl::pushVideo(const Frame &frame)
{
    std::lock_guard<std::mutex> lock(inputMutex);
    if (input && input->push(frame.data(), frame.width, frame.height, frame.stride()))
        framesSent.fetch_add(1);
}

uint64_t WebRtcPeer::framesSent() const
{
    return impl_->framesSent.load();
}

} // namespace media
} // namespace standin
