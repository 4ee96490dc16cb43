#include "pattern.h"

#include <algorithm>

#include <cstdio>
#include <cstring>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include "media/owned.h"
#include "stamp.h"

namespace standin {
namespace media {

const char *const kCaptionFont = "Sans Bold 18";

// What a frame built by compose() holds: the still picture (bars and
// caption, one buffer repeated by imagefreeze) and the overlays blended on
// it, so the next frame restores and redraws only where overlays were.
struct PatternPipeline::Composed {
    glib::Owned<GstMemory> still; // a reference, so its address is not reused
    const Frame *into = nullptr;
    std::vector<FrameRect> overlays;
    void reset()
    {
        still.reset();
        into = nullptr;
        overlays.clear();
    }
};

struct PatternPipeline::Shared {
    mutable std::mutex mutex;
    Frame frame;
    Composed composed;
    uint64_t produced = 0;
    // Drawn by the streaming thread just before each frame is overlaid.
    GstElement *counter = nullptr;
    uint64_t counted = 0;
    std::string size; // "640x480 30fps"
};

namespace {

void deleteShared(gpointer data)
{
    delete static_cast<std::shared_ptr<PatternPipeline::Shared> *>(data);
}

GstPadProbeReturn beforeOverlay(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *shared = static_cast<std::shared_ptr<PatternPipeline::Shared> *>(data)->get();
    uint64_t n;
    std::string size;
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        n = ++shared->counted;
        size = shared->size;
    }
    // Pango draws the shading box: attached overlays get none of their own.
    const std::string text = "<span background=\"black\" bgalpha=\"50%\">" + size + "\nframe " +
                             std::to_string(n) + "</span>";
    g_object_set(shared->counter, "text", text.c_str(), nullptr);
    // The frame's number travels with it, for the mark put on at the end.
    GstBuffer *buffer = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_BUFFER_OFFSET(buffer) = n;
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
    return GST_PAD_PROBE_OK;
}

// The overlays after the still picture attach what they draw to the buffer
// instead of blending it into a copy of the picture, once the sink says it
// takes such buffers.
GstPadProbeReturn acceptOverlays(GstPad *, GstPadProbeInfo *info, gpointer)
{
    GstQuery *query = GST_PAD_PROBE_INFO_QUERY(info);
    if (GST_QUERY_TYPE(query) != GST_QUERY_ALLOCATION)
        return GST_PAD_PROBE_OK;
    gst_query_add_allocation_meta(query, GST_VIDEO_OVERLAY_COMPOSITION_META_API_TYPE, nullptr);
    return GST_PAD_PROBE_HANDLED;
}

void copyRect(const uint8_t *src, int srcStride, Frame *frame, const FrameRect &r)
{
    for (int y = r.y; y < r.y + r.h; ++y)
        std::memcpy(frame->pixels.data() + size_t(y) * frame->width + r.x,
                    src + size_t(y) * srcStride + size_t(r.x) * 4, size_t(r.w) * 4);
}

bool overlaps(const FrameRect &a, const FrameRect &b)
{
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

FrameRect bounding(const FrameRect &a, const FrameRect &b)
{
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
    return {x0, y0, x1 - x0, y1 - y0};
}

// Whether an overlay is drawn at its own size (text is), premultiplied as
// Pango draws it, so that blendUnscaled can put it straight into the
// picture: GStreamer's general blend converts every line to and fro and
// costs several times as much.
GstBuffer *unscaledPixels(GstVideoOverlayRectangle *rect, GstVideoMeta **vmeta)
{
    gint x = 0, y = 0;
    guint w = 0, h = 0;
    gst_video_overlay_rectangle_get_render_rectangle(rect, &x, &y, &w, &h);
    if (gst_video_overlay_rectangle_get_global_alpha(rect) != 1.0f ||
        !(gst_video_overlay_rectangle_get_flags(rect) &
          GST_VIDEO_OVERLAY_FORMAT_FLAG_PREMULTIPLIED_ALPHA))
        return nullptr;
    GstBuffer *pixels = gst_video_overlay_rectangle_get_pixels_unscaled_argb(
        rect, GST_VIDEO_OVERLAY_FORMAT_FLAG_PREMULTIPLIED_ALPHA);
    *vmeta = pixels ? gst_buffer_get_video_meta(pixels) : nullptr;
    if (!*vmeta || (*vmeta)->width != w || (*vmeta)->height != h ||
        (*vmeta)->format != GST_VIDEO_OVERLAY_COMPOSITION_FORMAT_RGB)
        return nullptr;
    return pixels;
}

// dst = src + dst * (255 - alpha) / 255, red and blue in one word.
uint32_t over(uint32_t src, uint32_t dst)
{
    const uint32_t keep = 255 - (src >> 24);
    uint32_t rb = (dst & 0xFF00FF) * keep + 0x800080;
    uint32_t g = (dst & 0x00FF00) * keep + 0x008000;
    rb = ((rb + ((rb >> 8) & 0xFF00FF)) >> 8) & 0xFF00FF;
    g = ((g + ((g >> 8) & 0x00FF00)) >> 8) & 0x00FF00;
    return (src & 0xFFFFFF) + rb + g;
}

void blendUnscaled(GstVideoOverlayRectangle *rect, Frame *frame)
{
    GstVideoMeta *vmeta = nullptr;
    GstBuffer *pixels = unscaledPixels(rect, &vmeta);
    GstMapInfo map;
    if (!pixels || !gst_buffer_map(pixels, &map, GST_MAP_READ))
        return;
    gint x = 0, y = 0;
    guint w = 0, h = 0;
    gst_video_overlay_rectangle_get_render_rectangle(rect, &x, &y, &w, &h);
    // In memory B, G, R, A: as a word 0xAARRGGBB, our own layout plus alpha.
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(frame->width, x + int(w)), y1 = std::min(frame->height, y + int(h));
    for (int row = y0; row < y1; ++row) {
        const auto *src = reinterpret_cast<const uint32_t *>(
            map.data + vmeta->offset[0] + size_t(row - y) * size_t(vmeta->stride[0]));
        uint32_t *dst = frame->pixels.data() + size_t(row) * size_t(frame->width);
        for (int col = x0; col < x1; ++col) {
            const uint32_t s = src[col - x];
            if (s >> 24)
                dst[col] = over(s, dst[col]);
        }
    }
    gst_buffer_unmap(pixels, &map);
}

constexpr uint32_t kMarkColour = 0xFF8000;

// The number the counter shows on this frame (beforeOverlay put it there).
uint64_t frameNumber(GstSample *sample)
{
    const guint64 offset = GST_BUFFER_OFFSET(gst_sample_get_buffer(sample));
    return offset == GST_BUFFER_OFFSET_NONE ? 0 : offset;
}

// The mark goes back and forth along the bottom once every two seconds: a
// plain square, so that moving it costs a copy of its place and no text
// layout. It keeps to the bottom eighth, below the stamp.
FrameRect markAt(GstSample *sample, int width, int height)
{
    GstVideoInfo info;
    int fps = 30;
    if (gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) &&
        GST_VIDEO_INFO_FPS_D(&info) > 0)
        fps = std::max(1, GST_VIDEO_INFO_FPS_N(&info) / GST_VIDEO_INFO_FPS_D(&info));
    const uint64_t n = frameNumber(sample);
    const uint64_t period = 2 * uint64_t(fps), half = std::max<uint64_t>(1, period / 2);
    const uint64_t phase = n % period;
    const double along = double(phase <= half ? phase : period - phase) / double(half);
    const int pad = std::max(1, height / 120);
    int side = std::max(4, width / 27);
    // Only a picture far wider than high would bring it up to the stamp.
    const FrameRect stamp = stampRect(width, height);
    if (stamp.h > 0)
        side = std::max(2, std::min(side, height - pad - (stamp.y + stamp.h)));
    const int x = int((0.02 + 0.9 * along) * width) - side / 2;
    return {std::min(std::max(0, x), std::max(0, width - side)), std::max(0, height - pad - side),
            std::min(side, width), std::min(side, height)};
}

// The frame's number and the moment it is made, readable after encoding.
// It covers the whole of its place in every frame: nothing under it needs
// restoring, only listing.
FrameRect putStamp(GstSample *sample, Frame *frame)
{
    Stamp stamp;
    stamp.frame = uint32_t(frameNumber(sample));
    stamp.captureUs = stampClockUs();
    drawStamp(frame->pixels.data(), frame->width, frame->height, frame->width, stamp);
    return stampRect(frame->width, frame->height);
}

} // namespace

// Brings *frame (of the sample's size) up to the sample. A frame that holds
// the previous picture of `state` gets only the overlays' old and new
// places redrawn and listed; anything else gets the whole picture.
bool PatternPipeline::compose(GstSample *sample, Frame *frame, Composed *state)
{
    GstBuffer *buffer = gst_sample_get_buffer(sample);
    const FrameRect mark = markAt(sample, frame->width, frame->height);
    if (!gst_buffer_get_video_overlay_composition_meta(buffer)) {
        // Blended upstream after all: compared row by row instead, which
        // also finds where the mark was.
        state->reset();
        if (!updateFrame(sample, frame))
            return false;
        fillRect(frame->pixels.data(), frame->width, mark.x, mark.y, mark.w, mark.h, kMarkColour);
        const FrameRect stamp = putStamp(sample, frame);
        if (!frame->wholeChanged) {
            frame->changed.push_back(mark);
            if (stamp.w > 0)
                frame->changed.push_back(stamp);
        }
        return true;
    }
    GstVideoInfo info;
    GstVideoFrame still;
    takeOver(buffer);
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)) ||
        GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGRx ||
        GST_VIDEO_INFO_WIDTH(&info) != frame->width ||
        GST_VIDEO_INFO_HEIGHT(&info) != frame->height ||
        frame->pixels.size() != size_t(frame->width) * size_t(frame->height) ||
        !gst_video_frame_map(&still, &info, buffer, GST_MAP_READ))
        return false;
    const auto *src = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&still, 0));
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&still, 0);
    GstMemory *memory =
        gst_buffer_n_memory(buffer) == 1 ? gst_buffer_peek_memory(buffer, 0) : nullptr;
    frame->changed.clear();
    const bool again =
        !frame->wholeChanged && memory && memory == state->still.get() && state->into == frame;
    if (again) {
        for (const FrameRect &r : state->overlays)
            copyRect(src, stride, frame, r);
    } else {
        copyRect(src, stride, frame, {0, 0, frame->width, frame->height});
        frame->wholeChanged = true;
        state->reset();
        state->still = glib::Owned<GstMemory>::ref(memory);
        state->into = frame;
    }
    gst_video_frame_unmap(&still);

    // GStreamer blends the overlays into our picture, wrapped in place.
    const size_t bytes = frame->pixels.size() * 4;
    glib::Owned<GstBuffer> target(gst_buffer_new_wrapped_full(
        GstMemoryFlags(0), frame->pixels.data(), bytes, 0, bytes, nullptr, nullptr));
    GstVideoInfo packed;
    gst_video_info_set_format(&packed, GST_VIDEO_FORMAT_BGRx, guint(frame->width),
                              guint(frame->height));
    GstVideoFrame out;
    std::vector<FrameRect> drawn;
    if (gst_video_frame_map(&out, &packed, target.get(), GST_MAP_READWRITE)) {
        gpointer iter = nullptr;
        while (GstMeta *meta = gst_buffer_iterate_meta_filtered(
                   buffer, &iter, GST_VIDEO_OVERLAY_COMPOSITION_META_API_TYPE)) {
            GstVideoOverlayComposition *c =
                reinterpret_cast<GstVideoOverlayCompositionMeta *>(meta)->overlay;
            const guint n = gst_video_overlay_composition_n_rectangles(c);
            bool unscaled = true;
            for (guint i = 0; i < n && unscaled; ++i) {
                GstVideoMeta *vmeta = nullptr;
                unscaled = unscaledPixels(gst_video_overlay_composition_get_rectangle(c, i),
                                          &vmeta) != nullptr;
            }
            if (unscaled) {
                for (guint i = 0; i < n; ++i)
                    blendUnscaled(gst_video_overlay_composition_get_rectangle(c, i), frame);
            } else {
                gst_video_overlay_composition_blend(c, &out);
            }
            for (guint i = 0; i < gst_video_overlay_composition_n_rectangles(c); ++i) {
                gint x = 0, y = 0;
                guint w = 0, h = 0;
                gst_video_overlay_rectangle_get_render_rectangle(
                    gst_video_overlay_composition_get_rectangle(c, i), &x, &y, &w, &h);
                const int x0 = std::max(0, x), y0 = std::max(0, y);
                const int x1 = std::min(frame->width, x + int(w));
                const int y1 = std::min(frame->height, y + int(h));
                if (x1 > x0 && y1 > y0)
                    drawn.push_back({x0, y0, x1 - x0, y1 - y0});
            }
        }
        gst_video_frame_unmap(&out);
    }
    target.reset();
    fillRect(frame->pixels.data(), frame->width, mark.x, mark.y, mark.w, mark.h, kMarkColour);
    drawn.push_back(mark);
    const FrameRect stamp = putStamp(sample, frame);
    if (again) {
        // Where an overlay was and where it is now, one area when they meet.
        frame->changed = state->overlays;
        std::vector<FrameRect> redrawn = drawn;
        if (stamp.w > 0)
            redrawn.push_back(stamp);
        for (const FrameRect &r : redrawn) {
            auto meets = std::find_if(frame->changed.begin(), frame->changed.end(),
                                      [&](const FrameRect &o) { return overlaps(o, r); });
            if (meets != frame->changed.end())
                *meets = bounding(*meets, r);
            else
                frame->changed.push_back(r);
        }
    }
    state->overlays = std::move(drawn);
    return true;
}

namespace {

GstFlowReturn onFrame(GstAppSink *sink, gpointer data)
{
    auto *shared = static_cast<std::shared_ptr<PatternPipeline::Shared> *>(data)->get();
    glib::Owned<GstSample> sample(gst_app_sink_pull_sample(sink));
    if (!sample)
        return GST_FLOW_OK;
    std::lock_guard<std::mutex> lock(shared->mutex);
    if (PatternPipeline::pullWhole(sample.get(), &shared->frame, &shared->composed))
        shared->frame.seq = ++shared->produced;
    return GST_FLOW_OK;
}

std::string sizeCaps(int w, int h)
{
    return "video/x-raw,format=BGRx,width=" + std::to_string(w) + ",height=" + std::to_string(h);
}

std::string rateCaps(int fps)
{
    return "video/x-raw,framerate=" + std::to_string(fps) + "/1";
}

} // namespace

Result PatternPipeline::create(const std::string &caption, int width, int height, int fps,
                               std::unique_ptr<PatternPipeline> *out, std::string *why, Mode mode)
{
    const int w = std::max(16, width) & ~1, h = std::max(16, height) & ~1;
    const int f = std::min(120, std::max(1, fps));
    // One still picture, the bars with the caption blended once, repeated
    // by imagefreeze; the counter is attached to each frame as an overlay
    // and blended by compose() only where it is, as is the moving mark.
    // Sizes are for a 640 pixel wide picture; the text scales with the
    // width. The counter is laid out again by Pango every frame, so it goes
    // without outline and shadow, which cost most of that.
    const std::string description =
        "videotestsrc name=src num-buffers=1 pattern=smpte100 ! capsfilter name=caps caps=\"" +
        sizeCaps(w, h) +
        "\" ! textoverlay name=caption valignment=top halignment=center shaded-background=true "
        "font-desc=\"" +
        kCaptionFont + "\" ! imagefreeze is-live=" + (mode == Live ? "true" : "false") +
        " ! capsfilter name=rate caps=\"" + rateCaps(f) +
        "\" ! textoverlay name=counter valignment=center halignment=center "
        "draw-shadow=false draw-outline=false font-desc=\"Sans Bold 16\" ! appsink name=sink "
        "caps=\"video/x-raw(memory:SystemMemory,meta:GstVideoOverlayComposition),format=BGRx;"
        "video/x-raw,format=BGRx\" " +
        (mode == Live ? "sync=true max-buffers=1 drop=true"
                      : "sync=false max-buffers=1 drop=false");
    std::unique_ptr<Pipeline> pipeline = Pipeline::parse(description, why);
    if (!pipeline)
        return kErrMediaFailed;

    std::unique_ptr<PatternPipeline> p(new PatternPipeline);
    p->composed_ = std::make_unique<Composed>();
    p->caption_ = caption;
    p->width_ = w;
    p->height_ = h;
    p->fps_ = f;
    p->pipeline_ = std::move(pipeline);
    p->shared_ = std::make_shared<Shared>();
    p->shared_->counter = p->pipeline_->element("counter");
    p->applyCaption();

    glib::Owned<GstPad> pad(gst_element_get_static_pad(p->shared_->counter, "video_sink"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, beforeOverlay,
                      new std::shared_ptr<Shared>(p->shared_), deleteShared);

    p->mode_ = mode;
    p->sink_ = p->pipeline_->element("sink");
    handOverAtSink(p->sink_);
    pad.reset(gst_element_get_static_pad(p->sink_, "sink"));
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_QUERY_DOWNSTREAM, acceptOverlays, nullptr,
                      nullptr);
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
    // The overlay reads markup; a name is text.
    glib::String text(g_markup_escape_text(caption_.c_str(), -1));
    g_object_set(pipeline_->element("caption"), "text", text.get(), nullptr);
    std::lock_guard<std::mutex> lock(shared_->mutex);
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
    // The still picture is made once per start: a new one of the new size.
    std::string error;
    if (!pipeline_->restart(&error, [&] {
            glib::Owned<GstCaps> size(gst_caps_from_string(sizeCaps(w, h).c_str()));
            glib::Owned<GstCaps> rate(gst_caps_from_string(rateCaps(f).c_str()));
            g_object_set(pipeline_->element("caps"), "caps", size.get(), nullptr);
            g_object_set(pipeline_->element("rate"), "caps", rate.get(), nullptr);
        }))
        std::fprintf(stderr, "stand-in engine: test picture: %s\n", error.c_str());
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
    glib::Owned<GstSample> sample(
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), GstClockTime(timeoutMs) * GST_MSECOND));
    if (!sample)
        return false;
    Composed whole;
    frame->wholeChanged = true;
    const bool ok = pullWhole(sample.get(), frame, &whole);
    if (ok) {
        std::lock_guard<std::mutex> lock(shared_->mutex);
        frame->seq = ++shared_->produced;
    }
    return ok;
}

bool PatternPipeline::pullWhole(GstSample *sample, Frame *frame, Composed *state)
{
    GstVideoInfo info;
    if (!gst_video_info_from_caps(&info, gst_sample_get_caps(sample)))
        return false;
    const int w = GST_VIDEO_INFO_WIDTH(&info), h = GST_VIDEO_INFO_HEIGHT(&info);
    if (w != frame->width || h != frame->height) {
        frame->width = w;
        frame->height = h;
        frame->pixels.resize(size_t(w) * size_t(h));
        frame->wholeChanged = true;
    }
    return compose(sample, frame, state);
}

bool PatternPipeline::pullInto(Frame *frame, int timeoutMs)
{
    glib::Owned<GstSample> sample(
        gst_app_sink_try_pull_sample(GST_APP_SINK(sink_), GstClockTime(timeoutMs) * GST_MSECOND));
    if (!sample)
        return false;
    const bool ok = compose(sample.get(), frame, composed_.get());
    sample.reset();
    std::lock_guard<std::mutex> lock(shared_->mutex);
    ++shared_->produced;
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
