#include <algorithm>

#include "render_figures.h"

namespace standin {

void RenderFigures::restart(bool attached, uint64_t nowUs)
{
    // Counts run on over the render's life; what belongs to one stream
    // (its first picture, the stall it is in, its stamps' sequence) starts again.
    s_.attached = attached;
    s_.attachedUs = attached ? nowUs : 0;
    s_.firstFrameUs = -1;
    s_.lastNewUs = 0;
    haveFrame_ = false;
    window_.clear();
}

uint64_t RenderFigures::intervalUs() const
{
    return s_.fps > 0 ? uint64_t(1000000 / s_.fps) : 0;
}

void RenderFigures::drawn(uint64_t drawUs, bool fresh, bool stamped, uint32_t frame,
                          uint64_t captureUs, int fps)
{
    if (!fresh)
        return;
    // A picture sent again (a paused sender's keep-alive) is a new buffer
    // but not a new picture: the view stands still.
    if (stamped && haveFrame_ && frame == lastFrame_)
        return;
    ++s_.newPictures;
    if (fps > 0)
        s_.fps = fps;
    if (s_.firstFrameUs < 0 && s_.attached && drawUs >= s_.attachedUs)
        s_.firstFrameUs = int64_t(drawUs - s_.attachedUs);
    const uint64_t interval = intervalUs();
    if (s_.lastNewUs && interval && drawUs - s_.lastNewUs > kFreezeIntervals * interval) {
        ++s_.freezes;
        s_.freezeTotalUs += drawUs - s_.lastNewUs;
        if (s_.freezeList.size() == kFreezesKept)
            s_.freezeList.erase(s_.freezeList.begin());
        s_.freezeList.push_back({s_.lastNewUs, drawUs - s_.lastNewUs});
    }
    s_.lastNewUs = drawUs;
    if (!stamped)
        return;
    ++s_.stamped;
    if (haveFrame_) {
        if (frame > lastFrame_)
            s_.skipped += frame - lastFrame_ - 1;
        else
            ++s_.backwards;
    }
    haveFrame_ = true;
    lastFrame_ = frame;
    // A capture time ahead of us is another clock's: no latency from it.
    if (captureUs <= drawUs && drawUs - captureUs < UINT32_MAX) {
        s_.lastLatencyUs = int64_t(drawUs - captureUs);
        window_.emplace_back(drawUs, uint32_t(drawUs - captureUs));
    }
    trim(drawUs);
}

void RenderFigures::trim(uint64_t nowUs)
{
    while (!window_.empty() && window_.front().first + kLatencyWindowUs < nowUs)
        window_.pop_front();
}

RenderFiguresSnapshot RenderFigures::snapshot(uint64_t nowUs) const
{
    RenderFiguresSnapshot out = s_;
    out.recentLatency.reserve(window_.size());
    std::vector<uint32_t> values;
    values.reserve(window_.size());
    for (const auto &sample : window_) {
        if (sample.first + kLatencyWindowUs < nowUs)
            continue;
        out.recentLatency.push_back(sample);
        values.push_back(sample.second);
    }
    auto rank = [&values](double q) {
        const size_t k = std::min(values.size() - 1, size_t(q * double(values.size())));
        std::nth_element(values.begin(), values.begin() + long(k), values.end());
        return int64_t(values[k]);
    };
    if (!values.empty()) {
        out.latencyP50Us = rank(0.50);
        out.latencyP95Us = rank(0.95);
    }
    const uint64_t interval = intervalUs();
    if (s_.attached && s_.lastNewUs && interval && nowUs > s_.lastNewUs &&
        nowUs - s_.lastNewUs > kFreezeIntervals * interval)
        out.stalledUs = int64_t(nowUs - s_.lastNewUs);
    return out;
}
} // namespace standin
