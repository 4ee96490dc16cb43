/*
 * Turns repeated calls from a drawing loop into frames at a steady rate. The setters change size,
 * rate and pause under the mutex; advance() copies them out in one go, rebuilds the frame when the
 * generation has moved on, and calls render() once the clock reaches a new slot or, for sources
 * that draw on arrival, once a picture is there. The frame, its epoch and the applied copies are
 * used without the lock, so advance() belongs to one thread at a time.
 */
#include "frame.h"

#include <algorithm>

namespace standin {
namespace {

constexpr int kMinSide = 16;
constexpr int kMaxSide = 7680;

int clampSide(int v)
{
    return std::min(std::max(v, kMinSide), kMaxSide);
}

int clampFps(int v)
{
    return std::min(std::max(v, 1), 120);
}

// Every source counts its frames from one origin, so that sources of one
// rate fall due together and the drawing thread wakes once for all of them.
MediaClock::time_point frameOrigin()
{
    static const MediaClock::time_point origin = MediaClock::now();
    return origin;
}

} // namespace

SourceBase::SourceBase(int width, int height, int fps)
    : width_(clampSide(width)), height_(clampSide(height)), fps_(clampFps(fps))
{
}

void SourceBase::setFormat(int width, int height, int fps)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int w = clampSide(width), h = clampSide(height), f = clampFps(fps);
    if (w == width_ && h == height_ && f == fps_)
        return;
    width_ = w;
    height_ = h;
    fps_ = f;
    // Tells advance() to clear the frame and start over. A call that changes nothing after
    // clamping has returned above, so it costs no redraw.
    ++generation_;
}

void SourceBase::setPaused(bool paused)
{
    std::lock_guard<std::mutex> lock(mutex_);
    paused_ = paused;
}

int SourceBase::width() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return width_;
}

int SourceBase::height() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return height_;
}

int SourceBase::fps() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return fps_;
}

const Frame *SourceBase::advance(MediaClock::time_point now, MediaClock::time_point *nextDue)
{
    int w, h, fps;
    bool paused;
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        w = width_;
        h = height_;
        fps = fps_;
        paused = paused_;
        generation = generation_;
    }
    bool fresh = false;
    if (generation != appliedGeneration_) {
        appliedGeneration_ = generation;
        appliedFps_ = fps;
        frame_.width = w;
        frame_.height = h;
        frame_.release();
        frame_.pixels.assign(size_t(w) * h, 0);
        frame_.seq = 0;
        epoch_ = frameOrigin();
        lastIndex_ = -1;
        fresh = true;
    }
    if (paused) {
        *nextDue = MediaClock::time_point::max();
        // A paused source keeps its last picture. After a format change seq is 0 and the pixels
        // are blank, so null is returned instead.
        return frame_.seq ? &frame_ : nullptr;
    }
    if (drawsOnArrival()) {
        // Drawn the moment its picture is there: waiting for the grid
        // would add up to a frame's time to every picture's delay.
        if (fresh || frame_.seq == 0 || arrived()) {
            const uint64_t counter = produced_.load() + 1;
            frame_.changed.clear();
            frame_.stampRead = false;
            frame_.wholeChanged = true;
            render(frame_, counter, fresh || frame_.seq == 0);
            frame_.seq = counter;
            produced_.store(counter);
        }
        *nextDue = MediaClock::time_point::max();
        return &frame_;
    }
    const int64_t elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now - epoch_).count();
    // At 30 fps, 100 ms after the epoch gives index 3. A late call that jumps from index 3 to 7
    // renders once, and the counter rises by one, not by four.
    const int64_t index = std::max<int64_t>(0, elapsed) * appliedFps_ / 1000000000;
    if (index > lastIndex_) {
        lastIndex_ = index;
        uint64_t counter = produced_.load() + 1;
        frame_.changed.clear();
        frame_.stampRead = false;
        frame_.wholeChanged = fresh || frame_.seq == 0;
        render(frame_, counter, frame_.wholeChanged);
        frame_.seq = counter;
        produced_.store(counter);
    }
    *nextDue = epoch_ + std::chrono::nanoseconds((lastIndex_ + 1) * 1000000000 / appliedFps_);
    return &frame_;
}

} // namespace standin
