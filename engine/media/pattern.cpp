#include "pattern.h"

#include <algorithm>

#include <gst/app/gstappsink.h>

namespace standin {
namespace media {

struct PatternPipeline::Shared {
    mutable std::mutex mutex;
    Frame frame;
    uint64_t produced = 0;
    // Drawn by the streaming thread just before each frame is overlaid.
    GstElement *counter = nullptr;
    GstElement *mover = nullptr;
    uint64_t counted = 0;
    int fps = 1;
    std::string size; // "640x480 30fps"
};

namespace {

void deleteShared(gpointer data)
{
    delete static_cast<std::shared_ptr<PatternPipeline::Shared> *>(data);
}

GstPadProbeReturn beforeOverlay(GstPad *, GstPadProbeInfo *, gpointer data)
{
    auto *shared = static_cast<std::shared_ptr<PatternPipeline::Shared> *>(data)->get();
    uint64_t n;
    int fps;
    std::string size;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        n = ++shared->counted;
        fps = shared->fps;
        size = shared->size;
    }
    const std::string text = size + "\nframe " + std::to_string(n);
    g_object_set(shared->counter, "text", text.c_str(), nullptr);
    // Back and forth across the picture once every two seconds.
    const uint64_t period = 2 * uint64_t(std::max(1, fps)), half = period / 2;
    const uint64_t phase = n % period;
    const double along = double(phase <= half ? phase : period - phase) / double(half);
    g_object_set(shared->mover, "xpos", 0.02 + 0.9 * along, nullptr);
    return GST_PAD_PROBE_OK;
}

GstFlowReturn onFrame(GstAppSink *sink, gpointer data)
{
    auto *shared = static_cast<std::shared_ptr<PatternPipeline::Shared> *>(data)->get();
    GstSample *sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_OK;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (copyFrame(sample, &shared->frame))
            shared->frame.seq = ++shared->produced;
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

std::string formatCaps(int w, int h, int fps)
{
    return "video/x-raw,format=BGRx,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
           ",framerate=" + std::to_string(fps) + "/1";
}

} // namespace

Result PatternPipeline::create(const std::string &caption, int width, int height, int fps,
                               std::unique_ptr<PatternPipeline> *out, std::string *why, Mode mode)
{
    const int w = std::max(16, width) & ~1, h = std::max(16, height) & ~1;
    const int f = std::min(120, std::max(1, fps));
    // Sizes are for a 640 pixel wide picture; the overlays scale with the width.
    // The counter and the mark are laid out again by Pango every frame, so
    // they go without outline and shadow, which cost most of that.
    const std::string description =
        std::string("videotestsrc name=src is-live=") + (mode == Live ? "true" : "false") +
        " pattern=smpte100 ! capsfilter name=caps caps=\"" + formatCaps(w, h, f) +
        "\" ! textoverlay name=caption valignment=top halignment=center shaded-background=true "
        "font-desc=\"Sans Bold 18\" ! "
        "textoverlay name=counter valignment=center halignment=center shaded-background=true "
        "draw-shadow=false draw-outline=false font-desc=\"Sans Bold 16\" ! "
        "textoverlay name=mover valignment=bottom halignment=position font-desc=\"Sans 24\" "
        "draw-shadow=false draw-outline=false color=0xFFFF8000 ypad=4 ! " +
        (mode == Live ? "appsink name=sink sync=false max-buffers=1 drop=true"
                      : "appsink name=sink sync=false max-buffers=1 drop=false");
    std::unique_ptr<Pipeline> pipeline = Pipeline::parse(description, why);
    if (!pipeline)
        return kErrMediaFailed;

    std::unique_ptr<PatternPipeline> p(new PatternPipeline);
    p->caption_ = caption;
    p->width_ = w;
    p->height_ = h;
    p->fps_ = f;
    p->pipeline_ = std::move(pipeline);
    p->shared_ = std::make_shared<Shared>();
    p->shared_->counter = p->pipeline_->element("counter");
    p->shared_->mover = p->pipeline_->element("mover");
    g_object_set(p->shared_->mover, "text", "\u25A0", nullptr);
    p->applyCaption();

    GstPad *pad = gst_element_get_static_pad(p->shared_->counter, "video_sink");
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, beforeOverlay,
                      new std::shared_ptr<Shared>(p->shared_), deleteShared);
    gst_object_unref(pad);

    p->mode_ = mode;
    p->sink_ = p->pipeline_->element("sink");
    handOverAtSink(p->sink_);
    if (mode == Live) {
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = onFrame;
        gst_app_sink_set_callbacks(GST_APP_SINK(p->sink_), &callbacks,
                                   new std::shared_ptr<Shared>(p->shared_), deleteShared);
    }
    std::string error;
    if (!p->pipeline_->play(&error)) {
        *why = error;
        return kErrMediaFailed;
    }
    *out = std::move(p);
    return kOk;
}

PatternPipeline::~PatternPipeline()
{
    pipeline_.reset();
}

void PatternPipeline::applyCaption()
{
    g_object_set(pipeline_->element("caption"), "text", caption_.c_str(), nullptr);
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->fps = fps_;
    shared_->size =
        std::to_string(width_) + "x" + std::to_string(height_) + " " + std::to_string(fps_) + "fps";
}

void PatternPipeline::setFormat(int width, int height, int fps)
{
    const int w = std::max(16, width) & ~1, h = std::max(16, height) & ~1;
    const int f = std::min(120, std::max(1, fps));
    if (w == width_ && h == height_ && f == fps_)
        return;
    width_ = w;
    height_ = h;
    fps_ = f;
    applyCaption();
    GstCaps *caps = gst_caps_from_string(formatCaps(w, h, f).c_str());
    g_object_set(pipeline_->element("caps"), "caps", caps, nullptr);
    gst_caps_unref(caps);
}

bool PatternPipeline::latest(Frame *frame) const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->frame.seq == 0 || shared_->frame.seq == frame->seq)
        return false;
    *frame = shared_->frame;
    return true;
}

bool PatternPipeline::pull(Frame *frame, int timeoutMs)
{
    GstSample *sample =
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), GstClockTime(timeoutMs) * GST_MSECOND);
    if (!sample)
        return false;
    const bool ok = copyFrame(sample, frame);
    gst_sample_unref(sample);
    if (ok) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        frame->seq = ++shared_->produced;
    }
    return ok;
}

uint64_t PatternPipeline::framesMade() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->counted;
}

uint64_t PatternPipeline::framesProduced() const
{
    std::lock_guard<std::mutex> lock(shared_->mutex);
    return shared_->produced;
}

} // namespace media
} // namespace standin
