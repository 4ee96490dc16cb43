#ifndef STANDIN_MEDIA_VIDEO_CODEC_H
#define STANDIN_MEDIA_VIDEO_CODEC_H

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors.h"
#include "frame.h"
#include "impairment.h"
#include "media/owned.h"
#include "pipeline.h"

#include <gst/video/video.h>

STANDIN_GLIB_OWNS(GstVideoConverter, gst_video_converter_free)

namespace standin {
namespace media {

enum class VideoCodecKind { VP8, H264, VP9, H265, I420 };
const char *codecName(VideoCodecKind kind);
// The interface's codec as ours (codec_default is VP8).
VideoCodecKind codecKind(orvo::lyn::VideoCodec codec);
// Whether an encoder and a decoder for the codec are installed.
bool codecAvailable(VideoCodecKind kind);
// The codec's encoder as a launch fragment with its realtime settings,
// named `name` (its bitrate is set apart, by setEncoderBitrate), followed
// by the parser a decoder needs if there is one; empty for I420 or when it
// is not installed.
std::string encoderLaunch(VideoCodecKind kind, const char *name);
// The first installed decoder of the codec; empty if none.
std::string decoderLaunch(VideoCodecKind kind);
// The encoder's target, in its own property and unit.
void setEncoderBitrate(GstElement *encoder, VideoCodecKind kind, int bitsPerSecond);

// How a codec travels in RTP: its payloader with the settings WebRTC
// receivers expect, what its RTP caps must say in an offer, and the
// depayloader; null for a codec not carried so (H.265 and raw I420 here).
struct WireCodec {
    const char *payloader;
    const char *encodingName;
    const char *extraCaps;   // beyond media, encoding name, clock rate, payload
    const char *encoderCaps; // what the encoder must put out, or null
    const char *depayloader;
};
const WireCodec *wireCodec(VideoCodecKind kind);

// Raw 0x00RRGGBB frames into an appsrc of I420 caps: converted where they
// are, into buffers of a pool of their size. With nominal times the stream
// time follows the frame count (an encoder's rate control sees the nominal
// rate however unevenly frames come); otherwise the appsrc stamps each
// buffer as it arrives (do-timestamp), as a live sender must.
class RawVideoInput
{
public:
    RawVideoInput(GstElement *appsrc, int fps, bool nominalTimes);
    ~RawVideoInput();
    RawVideoInput(const RawVideoInput &) = delete;
    RawVideoInput &operator=(const RawVideoInput &) = delete;
    // Rows `stride` pixels apart (packed when 0). False if it could not be
    // converted or the appsrc refused it.
    bool push(const uint32_t *pixels, int width, int height, int stride = 0);
    uint64_t pushed() const { return pushed_; }

private:
    GstElement *appsrc_;
    int fps_;
    bool nominal_;
    glib::Owned<GstBufferPool> pool_;
    glib::Owned<GstVideoConverter> converter_;
    GstVideoInfo inInfo_{}, outInfo_{};
    size_t outBytes_ = 0;
    uint64_t pushed_ = 0;
    int pushedW_ = 0, pushedH_ = 0;
};

struct VideoCodecOptions {
    VideoCodecKind codec = VideoCodecKind::VP8;
    int width = 640;
    int height = 480;
    int fps = 30;
    int bitrate = 500000; // bits per second
    // A live sender drops a frame rather than wait for a busy encoder;
    // tests and benchmarks wait so that every frame counts.
    bool dropWhenBusy = true;
    // The encoded pictures cross an RTP wire between the encoder and the
    // decoder, on which impairments act (setImpairment): payloaded, through
    // a netsim for each direction, depayloaded with keyframe requests on
    // loss. Codecs without a wire (see wireCodec) go without.
    bool overWire = false;
};

// What arrived over a path's wire, as an RTP receiver counts it: packets
// expected from the sequence numbers seen, and those that came.
struct WireFlow {
    uint64_t packetsSent = 0;
    uint64_t packetsExpected = 0;
    uint64_t packetsReceived = 0;
    uint64_t bytesReceived = 0;
};

// Raw frames in, through an encoder and its decoder, raw frames out: the
// copy of a stream that a receiver would see, with the encoder's real
// output counted on the way.
class VideoCodecPath
{
public:
    // kOk; kErrCodecUnavailable when no encoder or decoder for the codec is
    // installed; kErrMediaFailed when the pipeline cannot be built or started.
    static Result create(const VideoCodecOptions &options, std::unique_ptr<VideoCodecPath> *out,
                         std::string *why);
    ~VideoCodecPath();

    // Frames are 0x00RRGGBB, rows `stride` pixels apart (packed when 0); a
    // frame of another size than the path's is scaled to it. Returns false
    // once the path has failed.
    bool push(const uint32_t *pixels, int width, int height, int stride = 0);
    bool push(const Frame &frame)
    {
        return push(frame.data(), frame.width, frame.height, frame.stride());
    }

    // Changes the live encoder's target (bits per second).
    void setBitrate(int bitsPerSecond);
    int bitrate() const { return bitrate_.load(); }
    // Changes the size the stream is encoded at, without a restart.
    void setSize(int width, int height);
    // Whether the path has a wire (see VideoCodecOptions::overWire).
    bool wired() const { return wired_; }
    // What the network does on the wire as the sender sends (`up`) and as
    // the receiver receives (`down`), live; nothing without a wire.
    void setImpairment(const Impairment &up, const Impairment &down);
    WireFlow wireFlow() const;

    // The newest decoded frame, copied into *frame if it is newer than
    // frame->seq; false if there is none newer.
    bool latest(Frame *frame) const;
    // The same without a copy: *frame holds the decoded buffer itself.
    bool latestHeld(Frame *frame) const;
    // Waits up to `timeout` for the first decoded frame; false if none came
    // (or the pipeline failed) by then.
    bool waitDecoded(std::chrono::milliseconds timeout) const;
    uint64_t decodedFrames() const;
    uint64_t encodedFrames() const;
    uint64_t encodedBytes() const;
    uint64_t keyFrames() const;
    // The encoded bitrate over the last `seconds` of stream time (bits per
    // second), 0 before that much has been encoded.
    int measuredBitrate(double seconds) const;

    bool failed() const { return pipeline_->failed(); }
    std::string lastError() const { return pipeline_->lastError(); }
    VideoCodecKind codec() const { return options_.codec; }
    Pipeline &pipeline() { return *pipeline_; }

    // The state shared with streaming threads.
    struct Shared;

private:
    // The newest decoded sample, brought into *frame by `bring`, if newer.
    bool newest(Frame *frame, bool (*bring)(GstSample *, Frame *)) const;

    VideoCodecPath() = default;

    VideoCodecOptions options_;
    std::unique_ptr<Pipeline> pipeline_;
    GstElement *appsrc_ = nullptr;
    GstElement *encoder_ = nullptr;
    GstElement *sizeFilter_ = nullptr;
    bool wired_ = false;
    std::shared_ptr<Shared> shared_;
    std::atomic<int> bitrate_{0};
    std::unique_ptr<RawVideoInput> input_;
};

} // namespace media
} // namespace standin

#endif
