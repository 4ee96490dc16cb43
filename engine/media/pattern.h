#ifndef STANDIN_MEDIA_PATTERN_H
#define STANDIN_MEDIA_PATTERN_H

#include <memory>
#include <mutex>
#include <string>

#include "core/errors.h"
#include "frame.h"
#include "pipeline.h"

namespace standin {
namespace media {

// The caption's font, as Pango names it; the fonts installed for it carry
// every script a name may be in.
extern const char *const kCaptionFont;

// A live test picture made by GStreamer: colour bars, the caption (a name
// in any script) at the top and the size and frame counter in the middle,
// drawn by Pango, the stamp (stamp.h: the counter's number and the time the
// frame was made, for a receiver to read back) below them, and a mark that
// moves across the bottom, at the requested size and rate.
class PatternPipeline
{
public:
    // Live: frames come at the rate on their own and latest() has the
    // newest. On demand: the next frame is made only once the previous one
    // has been pulled, so a picture nobody looks at costs nothing.
    enum Mode { Live, OnDemand };

    static Result create(const std::string &caption, int width, int height, int fps,
                         std::unique_ptr<PatternPipeline> *out, std::string *why, Mode mode = Live);
    ~PatternPipeline();

    // Changes size and rate live; the caption follows.
    void setFormat(int width, int height, int fps);
    // Live: the newest frame, copied into *frame if newer than frame->seq.
    bool latest(Frame *frame) const;
    // On demand: the next frame, waiting up to timeoutMs for it; copied
    // into *frame (seq counts the frames pulled). False if none came.
    bool pull(Frame *frame, int timeoutMs);
    // On demand, for a caller that keeps one picture up to date: the next
    // frame brought into *frame by updateFrame (frame->seq is the caller's).
    // False if none came, or if it had another size (it is dropped then).
    bool pullInto(Frame *frame, int timeoutMs);
    int width() const { return width_; }
    int height() const { return height_; }
    uint64_t framesProduced() const; // live: delivered; on demand: pulled
    uint64_t framesMade() const;     // drawn by the pipeline, both modes
    Pipeline &pipeline() { return *pipeline_; }

    struct Shared;
    struct Composed;
    // Streaming side, for the live sink's callback: brings *frame up to the
    // sample, resizing it when the size changed.
    static bool pullWhole(GstSample *sample, Frame *frame, Composed *state);

private:
    static bool compose(GstSample *sample, Frame *frame, Composed *state);
    PatternPipeline() = default;
    void applyCaption();

    Mode mode_ = Live;
    GstElement *sink_ = nullptr;
    std::string caption_;
    int width_ = 0, height_ = 0, fps_ = 0;
    std::unique_ptr<Pipeline> pipeline_;
    std::shared_ptr<Shared> shared_;
    std::unique_ptr<Composed> composed_; // what pullInto's frame holds
};

} // namespace media
} // namespace standin

#endif
