/*
 * Puts a codec between a video source and whoever draws it, so that the picture shown has been
 * encoded and decoded. Each render advances the wrapped source, pushes a new frame into the codec
 * path and shows the latest picture that came out. The path is made inside render, where the frame
 * size is known, so bitrate and impairment set earlier wait in fields until then. Setters, the
 * flow query and render share that state under one mutex. The free functions at the end take a
 * plain source and find the copy by dynamic cast.
 */
#include <chrono>
#include <mutex>

#include "core/errors.h"
#include "core/log.h"
#include "frame.h"
#include "video_codec.h"

namespace standin {
namespace {

// Upper bound for one wait inside render, which holds the mutex meanwhile; flow() and the setters
// can block for as long.
constexpr std::chrono::milliseconds kFirstFrameWait(2000);

// Pulls the source's frames on the drawing thread, as any render would,
// and shows what came out of the decoder: one frame later, with the
// codec's losses at the bitrate set.
class CodecCopy : public SourceBase
{
public:
    CodecCopy(const std::shared_ptr<VideoSource> &source, media::VideoCodecKind kind, int bitrate)
        : SourceBase(source->width(), source->height(), source->fps()), source_(source),
          kind_(kind), bitrate_(bitrate)
    {
    }

    ~CodecCopy() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Without a path (nothing rendered yet, or creation failed) there is nothing to report.
        // After a rebuild the counts are those of the last path alone.
        if (path_)
            logLine("media: %s copy ends after %llu frames, %llu bytes encoded",
                    media::codecName(kind_),
                    static_cast<unsigned long long>(path_->encodedFrames()),
                    static_cast<unsigned long long>(path_->encodedBytes()));
    }

    const std::shared_ptr<VideoSource> &source() const { return source_; }

    CodecFlow flow()
    {
        CodecFlow f;
        std::lock_guard<std::mutex> lock(mutex_);
        if (path_) {
            f.bytes = path_->encodedBytes();
            f.frames = path_->encodedFrames();
            // With no wire nothing can get lost, so what was encoded counts as received; a wired
            // path overwrites both values below.
            f.bytesReceived = f.bytes;
            f.packetsReceived = f.frames;
            if (path_->wired()) {
                const media::WireFlow w = path_->wireFlow();
                f.wired = true;
                f.bytesReceived = w.bytesReceived;
                f.packetsReceived = w.packetsReceived;
                // Compared before subtracting, so the loss cannot drop below zero: 100 expected
                // and 97 received gives 3, 100 expected and 102 received gives 0.
                f.packetsLost = w.packetsExpected > w.packetsReceived
                                    ? w.packetsExpected - w.packetsReceived
                                    : 0;
            }
        }
        return f;
    }

    void setImpairment(const media::Impairment &up, const media::Impairment &down)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        up_ = up;
        down_ = down;
        // As long as no impairment was ever asked for, the path stays off the wire. Once overWire_
        // is set it stays set, so clearing the impairment later only passes the cleared values to
        // the path.
        if (up.none() && down.none() && !overWire_)
            return;
        if (!overWire_) {
            // Rebuilt on the drawing thread with the next frame; until its
            // first picture the last one stays shown.
            overWire_ = true;
            // overWire_ is already set here, so this is logged once per copy. With no path yet no
            // rebuild is needed: the next render creates it with overWire_ on.
            if (!media::wireCodec(kind_))
                logLine("media: a %s copy has no RTP wire; network conditions do not act on it",
                        media::codecName(kind_));
            else if (path_)
                rebuild_ = true;
            return;
        }
        if (path_)
            path_->setImpairment(up_, down_);
    }

    // Kept in the field as well, because a path created or rebuilt later takes its bitrate from
    // there.
    void setBitrate(int bitrate)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        bitrate_ = bitrate;
        if (path_)
            path_->setBitrate(bitrate);
    }

protected:
    void render(Frame &frame, uint64_t, bool) override
    {
        // advance() is reached through SourceBase; for any other kind of source the frame is left
        // as it came.
        auto *source = dynamic_cast<SourceBase *>(source_.get());
        if (!source)
            return;
        // A new capture size or rate reaches the copy with the next frame.
        setFormat(source->width(), source->height(), source->fps());
        std::lock_guard<std::mutex> lock(mutex_);
        if (rebuild_) {
            rebuild_ = false;
            path_.reset();
            decoded_.seq = 0; // the new path counts its pictures afresh
        }
        // failed_ is not cleared again, so a codec that could not start is tried and logged once,
        // not on every render.
        if (!path_ && !failed_) {
            media::VideoCodecOptions o;
            o.codec = kind_;
            o.width = frame.width;
            o.height = frame.height;
            o.fps = fps();
            o.bitrate = bitrate_;
            o.overWire = overWire_;
            std::string why;
            if (media::VideoCodecPath::create(o, &path_, &why) != kOk) {
                failed_ = true;
                logLine("media: %s copy could not start: %s", media::codecName(kind_), why.c_str());
            } else {
                width_ = frame.width;
                height_ = frame.height;
                // Hands over conditions that were set before this path existed, or that caused the
                // rebuild.
                path_->setImpairment(up_, down_);
            }
        }
        if (!path_)
            return;
        if (frame.width != width_ || frame.height != height_) {
            width_ = frame.width;
            height_ = frame.height;
            path_->setSize(width_, height_);
        }
        MediaClock::time_point due;
        const Frame *in = source->advance(MediaClock::now(), &due);
        // The source may return the same frame to several renders; it is encoded once. Sequence
        // numbers 7, 7, 8 push two frames.
        if (in && in->seq != lastIn_) {
            lastIn_ = in->seq;
            if (!path_->push(*in) && !reported_) {
                reported_ = true;
                logLine("media: %s copy failed: %s", media::codecName(kind_),
                        path_->lastError().c_str());
            }
        }
        // Shown as the decoder gave it: the renders scale from the buffer.
        bool fresh = path_->latestHeld(&decoded_);
        // The first picture is waited for (once, briefly), so that a copy
        // never shows frames before anything came out of the decoder.
        if (!fresh && !decodedAny_ && lastIn_ && !path_->failed() &&
            path_->waitDecoded(kFirstFrameWait))
            fresh = path_->latestHeld(&decoded_);
        // Stays true across a rebuild, so after the first picture no render waits again.
        decodedAny_ = decodedAny_ || fresh;
        // After a size change the decoder can still deliver pictures of the old size; those are
        // not shown.
        if (fresh && decoded_.width == frame.width && decoded_.height == frame.height)
            frame.showHeld(decoded_);
        // Only the frame keeps the picture it shows.
        decoded_.release();
    }

private:
    const std::shared_ptr<VideoSource> source_;
    const media::VideoCodecKind kind_;
    // Guards the members below; source_ and kind_ are const and read without it.
    std::mutex mutex_;
    int bitrate_;
    std::unique_ptr<media::VideoCodecPath> path_;
    bool failed_ = false;
    bool reported_ = false;
    // The size the path was last given, compared with each frame to notice a change.
    int width_ = 0, height_ = 0;
    uint64_t lastIn_ = 0;
    bool decodedAny_ = false;
    Frame decoded_;
    media::Impairment up_, down_;
    bool overWire_ = false;
    bool rebuild_ = false;
};

} // namespace

// The source must not be null: the constructor reads its size and rate.
std::shared_ptr<VideoSource> makeCodecCopy(const std::shared_ptr<VideoSource> &source,
                                           orvo::lyn::VideoCodec codec, int bitrate)
{
    return std::make_shared<CodecCopy>(source, media::codecKind(codec), bitrate);
}

// Gives the wrapped source, or null when the argument is null or no codec copy.
std::shared_ptr<VideoSource> codecCopyOf(const std::shared_ptr<VideoSource> &copy)
{
    auto *c = dynamic_cast<CodecCopy *>(copy.get());
    return c ? c->source() : nullptr;
}

// On false, *flow is left untouched.
bool codecCopyFlow(const std::shared_ptr<VideoSource> &copy, CodecFlow *flow)
{
    auto *c = dynamic_cast<CodecCopy *>(copy.get());
    if (c)
        *flow = c->flow();
    return c != nullptr;
}

bool setCodecCopyImpairment(const std::shared_ptr<VideoSource> &copy, const media::Impairment &up,
                            const media::Impairment &down)
{
    auto *c = dynamic_cast<CodecCopy *>(copy.get());
    if (c)
        c->setImpairment(up, down);
    return c != nullptr;
}

// True means only that this is a codec copy; the value may still be waiting for the first render.
bool setCodecCopyBitrate(const std::shared_ptr<VideoSource> &copy, int bitrate)
{
    auto *c = dynamic_cast<CodecCopy *>(copy.get());
    if (c)
        c->setBitrate(bitrate);
    return c != nullptr;
}

// Lets a caller learn of a missing codec up front; a copy that cannot start only logs it while
// rendering.
Result checkVideoCodec(orvo::lyn::VideoCodec codec)
{
    if (media::codecAvailable(media::codecKind(codec)))
        return kOk;
    logLine("media: no GStreamer encoder and decoder for %s",
            media::codecName(media::codecKind(codec)));
    return kErrCodecUnavailable;
}

} // namespace standin
