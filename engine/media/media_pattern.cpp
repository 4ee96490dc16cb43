#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>

#include "core/log.h"
#include "media_frame.h"
#include "pattern.h"

namespace standin {
namespace {

// How long the drawing thread waits for a picture that is still starting.
constexpr int kStartWaitMs = 5000;
// Rows compared together when finding what changed between two frames.
constexpr int kBand = 16;

struct PatternState {
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
    bool cancelled = false;
    std::unique_ptr<media::PatternPipeline> pipeline;
};

// The test picture made by GStreamer on demand: the drawing thread takes a
// frame whenever one is due, and the pipeline makes the next one meanwhile.
class TestPattern : public SourceBase
{
public:
    TestPattern(const std::string &label, int width, int height, int fps)
        : SourceBase(width, height, fps), state_(std::make_shared<PatternState>())
    {
        // Built on a thread of its own, so that neither the caller, nor the
        // drawing thread, nor the media loop waits for GStreamer to start.
        auto state = state_;
        const int w = this->width(), h = this->height(), f = this->fps();
        starter_ = std::thread([state, label, w, h, f] {
            {
                std::lock_guard<std::mutex> lock(state->mutex);
                if (state->cancelled)
                    return;
            }
            std::unique_ptr<media::PatternPipeline> pipeline;
            std::string why;
            if (media::PatternPipeline::create(label, w, h, f, &pipeline, &why,
                                               media::PatternPipeline::OnDemand) != kOk)
                logLine("media: test picture \"%s\" could not start: %s", label.c_str(),
                        why.c_str());
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!state->cancelled)
                state->pipeline = std::move(pipeline);
            state->done = true;
            state->cond.notify_all();
        });
    }

    ~TestPattern() override
    {
        std::unique_ptr<media::PatternPipeline> pipeline;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->cancelled = true;
        }
        starter_.join();
        std::lock_guard<std::mutex> lock(state_->mutex);
        pipeline = std::move(state_->pipeline);
    }

protected:
    void render(Frame &frame, uint64_t, bool fresh) override
    {
        media::PatternPipeline *p = pipeline();
        if (!p)
            return; // stays black; the log says why
        if (p->width() != frame.width || p->height() != frame.height || fps() != fps_) {
            fps_ = fps();
            p->setFormat(frame.width, frame.height, fps_);
        }
        // A frame of the old size may still wait in the pipeline after a
        // format change; the first one of the new size is waited for.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
        do {
            if (!p->pull(&scratch_, fresh ? 100 : 10) && !fresh)
                return; // keeps the previous picture
        } while (fresh && (scratch_.width != frame.width || scratch_.height != frame.height) &&
                 std::chrono::steady_clock::now() < deadline);
        if (scratch_.width != frame.width || scratch_.height != frame.height)
            return;
        if (fresh || frame.wholeChanged) {
            frame.pixels.swap(scratch_.pixels);
            frame.wholeChanged = true;
            return;
        }
        copyChanged(frame);
    }

private:
    media::PatternPipeline *pipeline()
    {
        std::unique_lock<std::mutex> lock(state_->mutex);
        if (!state_->done && !state_->cond.wait_for(lock, std::chrono::milliseconds(kStartWaitMs),
                                                    [&] { return state_->done; })) {
            state_->done = true;
            logLine("media: test picture did not start in time");
        }
        return state_->pipeline.get();
    }

    // Only what differs is copied and listed, so that renders redraw only
    // the counter and the moving mark.
    void copyChanged(Frame &frame)
    {
        const int w = frame.width, h = frame.height;
        for (int y0 = 0; y0 < h; y0 += kBand) {
            const int y1 = std::min(h, y0 + kBand);
            int left = w, right = -1;
            for (int y = y0; y < y1; ++y) {
                uint32_t *dst = frame.pixels.data() + size_t(y) * w;
                const uint32_t *src = scratch_.pixels.data() + size_t(y) * w;
                if (std::memcmp(dst, src, size_t(w) * 4) == 0)
                    continue;
                int l = 0, r = w - 1;
                while (dst[l] == src[l])
                    ++l;
                while (dst[r] == src[r])
                    --r;
                left = std::min(left, l);
                right = std::max(right, r);
                std::memcpy(dst + l, src + l, size_t(r - l + 1) * 4);
            }
            if (right >= left)
                frame.changed.push_back({left, y0, right - left + 1, y1 - y0});
        }
    }

    std::shared_ptr<PatternState> state_;
    std::thread starter_;
    Frame scratch_;
    int fps_ = 0;
};

} // namespace

std::shared_ptr<VideoSource> makeTestPattern(const std::string &label, int width, int height,
                                             int fps)
{
    return std::make_shared<TestPattern>(label, width, height, fps);
}

} // namespace standin
