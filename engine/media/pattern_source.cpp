#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>

#include "core/log.h"
#include "frame.h"
#include "pattern.h"

namespace standin {
namespace {

// How long the drawing thread waits for a picture that is still starting.
constexpr int kStartWaitMs = 5000;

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
        // Otherwise only what differs from the shown picture is copied and
        // listed, so that renders redraw only the counter and the mark.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
        while (!p->pullInto(&frame, fresh ? 100 : 10))
            if (!fresh || std::chrono::steady_clock::now() >= deadline)
                return; // keeps the previous picture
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

    std::shared_ptr<PatternState> state_;
    std::thread starter_;
    int fps_ = 0;
};

} // namespace

std::shared_ptr<VideoSource> makeTestPattern(const std::string &label, int width, int height,
                                             int fps)
{
    return std::make_shared<TestPattern>(label, width, height, fps);
}

} // namespace standin
