#ifndef STANDIN_MEDIA_RENDER_FIGURES_H
#define STANDIN_MEDIA_RENDER_FIGURES_H

#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "core/api.h"

namespace standin {

// What one render has shown of the stream attached to it, from the stamps
// of the pictures it drew. Times are stampClockUs() microseconds.
struct DrawnFreeze {
    uint64_t atUs = 0;       // the last new picture before the stall
    uint64_t durationUs = 0; // until the next new picture
};

struct RenderFiguresSnapshot {
    bool attached = false;
    uint64_t attachedUs = 0;
    int64_t firstFrameUs = -1; // from attaching the stream to its first picture drawn
    uint64_t framesDrawn = 0;  // pictures put, repeats and redraws included
    uint64_t newPictures = 0;  // of them, pictures not shown before
    uint64_t stamped = 0;      // of the new ones, those whose stamp read back
    uint64_t skipped = 0;      // frame numbers missing between two stamped pictures
    uint64_t backwards = 0;    // stamped pictures older than the one before
    int fps = 0;               // the stream's rate when the last picture came
    // Capture to drawing over the last kLatencyWindowUs: the samples
    // (drawing time, latency), oldest first, and their percentiles.
    std::vector<std::pair<uint64_t, uint32_t>> recentLatency;
    int64_t latencyP50Us = -1, latencyP95Us = -1;
    int64_t lastLatencyUs = -1;
    // No new picture for more than kFreezeIntervals frame intervals.
    uint64_t freezes = 0;
    uint64_t freezeTotalUs = 0;
    std::vector<DrawnFreeze> freezeList; // the latest kFreezesKept
    uint64_t lastNewUs = 0;
    int64_t stalledUs = 0; // how long the current picture has stood, once past a freeze
};

constexpr uint64_t kLatencyWindowUs = 10000000;
constexpr int kFreezeIntervals = 3;
constexpr size_t kFreezesKept = 256;

// Keeps the figures of one render; the drawing thread feeds it, under the
// drawing lock, as do the readers.
class RenderFigures
{
public:
    // A stream was attached (or detached, `attached` false) at `nowUs`.
    void restart(bool attached, uint64_t nowUs);
    // A picture was put at `drawUs`. `fresh`: not the picture shown before.
    // `stamped`: its stamp read back as `frame`, made at `captureUs`.
    void drawn(uint64_t drawUs, bool fresh, bool stamped, uint32_t frame, uint64_t captureUs,
               int fps);
    RenderFiguresSnapshot snapshot(uint64_t nowUs) const;

private:
    void trim(uint64_t nowUs);
    uint64_t intervalUs() const;

    RenderFiguresSnapshot s_;
    bool haveFrame_ = false;
    uint32_t lastFrame_ = 0;
    std::deque<std::pair<uint64_t, uint32_t>> window_;
};

// Whether renders read their pictures' stamps and keep figures (on unless
// a benchmark measures the drawing without them).
void setRenderFiguresKept(bool on);

// The figures of a live render; false for one that is not (any more).
bool renderFigures(orvo::lyn::IVideoRender *render, RenderFiguresSnapshot *out);

} // namespace standin

#endif
