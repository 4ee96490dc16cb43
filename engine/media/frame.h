#ifndef STANDIN_MEDIA_FRAME_H
#define STANDIN_MEDIA_FRAME_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "media.h"

namespace standin {

using MediaClock = std::chrono::steady_clock;

struct FrameRect {
    int x = 0, y = 0, w = 0, h = 0;
};

// 0x00RRGGBB pixels, rows packed; or, when `held` is set, rows `heldStride`
// pixels apart in a buffer it keeps (a decoded picture shown as it came
// out of the decoder, without a copy). Readers go through data() and stride().
struct Frame {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    std::shared_ptr<const void> held;
    const uint32_t *heldPixels = nullptr;
    int heldStride = 0;
    const uint32_t *data() const { return held ? heldPixels : pixels.data(); }
    int stride() const { return held ? heldStride : width; }
    void release()
    {
        held.reset();
        heldPixels = nullptr;
        heldStride = 0;
    }
    // Shows the picture `other` holds, as it came (a decoder's buffer),
    // without a copy: the whole frame changed.
    void showHeld(const Frame &other)
    {
        held = other.held;
        heldPixels = other.heldPixels;
        heldStride = other.heldStride;
        wholeChanged = true;
    }
    uint64_t seq = 0; // 0 while nothing has been drawn into it
    // What differs from frame seq - 1, so that a render showing that frame
    // redraws only those parts.
    bool wholeChanged = true;
    std::vector<FrameRect> changed;
    // The picture's stamp (see stamp.h), when its source has read it
    // already: a picture's stamp is read once however many look at it.
    bool stampRead = false;
    bool stamped = false;
    uint32_t stampFrame = 0;
    uint64_t stampCaptureUs = 0;
};

// The frame timing shared by every source. Format changes and pausing may
// come from any thread; the frame itself is made and read only on the
// drawing thread, so renders never see a half-made picture.
class SourceBase : public VideoSource
{
public:
    SourceBase(int width, int height, int fps);

    void setFormat(int width, int height, int fps) override;
    void setPaused(bool paused) override;
    int width() const override;
    int height() const override;
    int fps() const override;
    uint64_t framesProduced() const override { return produced_.load(); }

    // Drawing thread only. Makes the frame due at `now`, if one is, and
    // returns the current picture (null before the first). *nextDue is when
    // the next frame is due (max() while paused).
    const Frame *advance(MediaClock::time_point now, MediaClock::time_point *nextDue);

protected:
    // Draws frame number `counter` (from 1). `fresh` when `frame` was just
    // (re)allocated at a new size and holds no picture yet. Unless it sets
    // frame.wholeChanged, it lists in frame.changed each part it redrew.
    virtual void render(Frame &frame, uint64_t counter, bool fresh) = 0;
    // A source whose pictures come from elsewhere (a decoder) makes a frame
    // as soon as one has arrived, rather than on its rate's grid; whoever
    // brings one calls wakeDrawing(). False: frames are made on the grid.
    virtual bool drawsOnArrival() const { return false; }
    // Whether a picture has arrived since the last frame was made.
    virtual bool arrived() { return false; }

private:
    mutable std::mutex mutex_;
    int width_, height_, fps_;
    bool paused_ = false;
    uint64_t generation_ = 1;

    // Drawing thread state.
    Frame frame_;
    uint64_t appliedGeneration_ = 0;
    int appliedFps_ = 1;
    MediaClock::time_point epoch_;
    int64_t lastIndex_ = -1;
    std::atomic<uint64_t> produced_{0};
};

// Pictures that come out of a decoder elsewhere (a connection's received
// stream), the newest on demand. Any thread.
class DecodedPictures
{
public:
    virtual ~DecodedPictures() = default;
    // The newest decoded picture, held by *frame (the decoder's buffer
    // itself, see Frame::held) if newer than frame->seq; false if there is
    // none newer.
    virtual bool latest(Frame *frame) const = 0;
    virtual uint64_t framesDecoded() const = 0;
};

// Makes the drawing thread look at its sources now (a picture arrived).
// Any thread; never waits.
void wakeDrawing();

// Scaling modes, as IVideoRenderView::ScalingType.
enum ScaleMode { kScaleFill = 1, kScaleAspectFit = 2, kScaleAspectFull = 3 };

// Bilinear scaling of a whole source picture into a destination area, with
// the tables precomputed for one pair of sizes.
struct ScalePlan {
    int srcW = 0, srcH = 0, dstW = 0, dstH = 0, mode = 0;
    double cropX = 0, cropY = 0, cropW = 0, cropH = 0; // the source part shown
    // Where the picture lands inside the destination (the rest is bars).
    int outX = 0, outY = 0, outW = 0, outH = 0;
    // Each destination pixel is the source pixel under it: rows are copied.
    bool unscaled = false;
    // Destination sample d blends source samples i0[d] and i0[d] + 1.
    std::vector<int32_t> x0, y0;
    std::vector<uint16_t> wx, wy;
    std::vector<uint16_t> wx8; // the horizontal weights laid out for 16-bit lanes
    std::vector<uint32_t> row;
};

// Returns true if the plan was (re)computed, i.e. the layout changed.
bool planScale(ScalePlan &plan, int srcW, int srcH, int dstW, int dstH, int mode);
// Writes the picture's rectangle (outX, outY, outW, outH) of `dst` only.
void scaleInto(ScalePlan &plan, const uint32_t *src, int srcStride, uint32_t *dst, int dstStride);
// The same for part of it: [x0, x1) x [y0, y1) relative to (outX, outY).
void scaleRect(ScalePlan &plan, const uint32_t *src, int srcStride, uint32_t *dst, int dstStride,
               int x0, int y0, int x1, int y1);
// The destination rectangle, relative to (outX, outY), whose pixels read
// any of the source rectangle's.
FrameRect affectedRect(const ScalePlan &plan, const FrameRect &source);
void fillRect(uint32_t *dst, int stride, int x, int y, int w, int h, uint32_t color);

} // namespace standin

#endif
