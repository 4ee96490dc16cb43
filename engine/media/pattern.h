#ifndef STANDIN_MEDIA_PATTERN_H
#define STANDIN_MEDIA_PATTERN_H

#include <memory>
#include <mutex>
#include <string>

#include "../errors.h"
#include "../media_frame.h"
#include "pipeline.h"

namespace standin {
namespace media {

// A live test picture made by GStreamer: colour bars, the caption (a name
// in any script) at the top and the size and frame counter in the middle,
// drawn by Pango, and a mark that moves across the bottom, at the
// requested size and rate.
class PatternPipeline
{
public:
    static Result create(const std::string &caption, int width, int height, int fps,
                         std::unique_ptr<PatternPipeline> *out, std::string *why);
    ~PatternPipeline();

    // Changes size and rate live; the caption follows.
    void setFormat(int width, int height, int fps);
    // The newest frame, copied into *frame if newer than frame->seq.
    bool latest(Frame *frame) const;
    uint64_t framesProduced() const;
    Pipeline &pipeline() { return *pipeline_; }

    struct Shared;

private:
    PatternPipeline() = default;
    void applyCaption();

    std::string caption_;
    int width_ = 0, height_ = 0, fps_ = 0;
    std::unique_ptr<Pipeline> pipeline_;
    std::shared_ptr<Shared> shared_;
};

} // namespace media
} // namespace standin

#endif
