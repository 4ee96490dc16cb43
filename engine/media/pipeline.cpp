/*
 * Builds GStreamer pipelines from text, starts, restarts and stops them, and brings their BGRx
 * video samples into Frame objects. Pipeline shares its Watch with a bus callback run from the
 * runtime's main context; errors found there and failures found by play() meet in the Watch, which
 * keeps the first. Pad probes count the data leaving an element or mark buffers as handed to
 * another thread. Samples are read through mapFrame, after which updateFrame copies only
 * differences into a frame of matching size, copyFrame copies everything and sets the size, and
 * holdFrame copies nothing and keeps the sample mapped.
 */
#include "pipeline.h"

#include <algorithm>
#include <cstring>

#include <gst/app/gstappsrc.h>
#include <gst/video/video.h>

#include "runtime.h"

namespace standin {
namespace media {

// Owned jointly by the Pipeline and the bus source's callback data, so a message dispatched while
// the Pipeline goes away still finds valid mutexes and flags.
struct Pipeline::Watch {
    // Held while a handler runs, so that closing waits it out; handlers may
    // still ask the state, which has a lock of its own.
    std::mutex handlerMutex;
    // Set once by the destructor, under handlerMutex; from then on no handler is called and the
    // pipeline pointer is not used.
    bool closed = false;
    std::function<void(const std::string &)> onError;
    std::function<void(GstMessage *)> onElement;
    GstBin *pipeline = nullptr; // while not closed

    mutable std::mutex stateMutex;
    bool failed = false;
    std::string lastError;

    // Records the error and then reports it, so a handler that asks failed() or lastError()
    // already sees it. Only the first error reaches the handler; once failed is set, later ones
    // return early.
    void error(const std::string &text)
    {
        {
            // The first error is the cause; what follows is its consequence.
            std::lock_guard<std::mutex> lock(stateMutex);
            if (failed)
                return;
            failed = true;
            lastError = text;
        }
        // Taken only after stateMutex is released: the two locks are never nested here, which is
        // what lets the handler read the state without deadlock.
        std::lock_guard<std::mutex> lock(handlerMutex);
        if (!closed && onError)
            onError(text);
    }
    // Records a failure without calling onError, as play() hands the text to its own caller. An
    // earlier error keeps its text: after "src: no device", fail("the pipeline could not start")
    // changes nothing.
    void fail(const std::string &text)
    {
        std::lock_guard<std::mutex> lock(stateMutex);
        if (!failed)
            lastError = text;
        failed = true;
    }
};

namespace {

// Puts the name of the element that posted the message in front, so an element "src" reporting "no
// device" gives "src: no device". The debug text is fetched only to be freed.
std::string errorText(GstMessage *message)
{
    glib::Owned<GError> error;
    glib::String debug;
    gst_message_parse_error(message, error.out(), debug.out());
    std::string text = error ? error->message : "unknown error";
    if (GST_MESSAGE_SRC(message))
        text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + text;
    return text;
}

// Called by the bus source for each message, in whichever thread runs the runtime's context. The
// message is borrowed: an element handler that needs it after returning must take a reference.
gboolean onBusMessage(GstBus *, GstMessage *message, gpointer data)
{
    auto *watch = static_cast<std::shared_ptr<Pipeline::Watch> *>(data)->get();
    switch (GST_MESSAGE_TYPE(message)) {
    case GST_MESSAGE_ERROR:
        // No lock is taken around this call, since error() locks handlerMutex itself and a
        // std::mutex cannot be locked twice by one thread.
        watch->error(errorText(message));
        break;
    case GST_MESSAGE_LATENCY: {
        // A branch added while playing, or a source that knows its latency
        // only once it runs: without a new distribution a real sound card's
        // sink is handed audio later than it plays it and underruns.
        std::lock_guard<std::mutex> lock(watch->handlerMutex);
        if (!watch->closed && watch->pipeline)
            gst_bin_recalculate_latency(watch->pipeline);
        break;
    }
    case GST_MESSAGE_ELEMENT: {
        std::lock_guard<std::mutex> lock(watch->handlerMutex);
        if (!watch->closed && watch->onElement)
            watch->onElement(message);
        break;
    }
    default:
        break;
    }
    // Keeps the source attached; returning FALSE would remove it, and later errors and latency
    // messages would go unheard.
    return G_SOURCE_CONTINUE;
}

// Run by GLib when the source lets go of its callback; drops only the source's share of the Watch.
void deleteWatch(gpointer data)
{
    delete static_cast<std::shared_ptr<Pipeline::Watch> *>(data);
}

} // namespace

// Returns null and fills *error, if given, when the runtime is not ready or the description does
// not parse. The result is not started; play() does that.
std::unique_ptr<Pipeline> Pipeline::parse(const std::string &description, std::string *error)
{
    if (!Runtime::instance().waitReady()) {
        if (error)
            *error = "GStreamer is not available";
        return nullptr;
    }
    glib::Owned<GError> gerror;
    // Strict: a missing element is a failure, never a silently shorter pipeline.
    glib::Owned<GstElement> element(gst_parse_launch_full(
        description.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, gerror.out()));
    if (!element || gerror) {
        if (error)
            *error = gerror ? gerror->message : "the pipeline could not be built";
        return nullptr;
    }
    // A description of a single element yields that element, not a pipeline. It is wrapped,
    // because the rest of the class needs a top-level pipeline with its own bus.
    if (!GST_IS_PIPELINE(element.get())) {
        glib::Owned<GstElement> bin(gst_pipeline_new(nullptr));
        gst_bin_add(GST_BIN(bin.get()), element.release()); // the bin takes it over
        element = std::move(bin);
    }
    return std::unique_ptr<Pipeline>(new Pipeline(element.release()));
}

Pipeline::Pipeline(GstElement *pipeline) : pipeline_(pipeline), watch_(std::make_shared<Watch>())
{
    watch_->pipeline = GST_BIN(pipeline);
    glib::Owned<GstBus> bus(gst_element_get_bus(pipeline));
    GSource *source = gst_bus_create_watch(bus.get());
    // The callback gets a heap copy of the shared_ptr, not the Pipeline's address, so its data
    // stays valid for as long as the source exists.
    g_source_set_callback(source, G_SOURCE_FUNC(onBusMessage), new std::shared_ptr<Watch>(watch_),
                          deleteWatch);
    glib::Owned<GMainContext> context = Runtime::instance().context();
    if (context)
        g_source_attach(source, context.get());
    busWatch_.reset(source);
}

Pipeline::~Pipeline()
{
    {
        // Locking waits for a handler that is already running, and closed keeps out the next. A
        // handler must therefore not destroy its own Pipeline: it would wait for itself.
        std::lock_guard<std::mutex> lock(watch_->handlerMutex);
        watch_->closed = true;
        watch_->onError = nullptr;
        watch_->onElement = nullptr;
        watch_->pipeline = nullptr;
    }
    // GStreamer requires an element to be in the NULL state before its last reference goes; this
    // also stops the streaming threads.
    gst_element_set_state(pipeline(), GST_STATE_NULL);
    busWatch_.reset();
}

GstElement *Pipeline::element(const char *name) const
{
    // Borrowed: the pipeline keeps its own reference.
    return glib::Owned<GstElement>(gst_bin_get_by_name(GST_BIN(pipeline()), name)).get();
}

// Asks for PLAYING and, if the change is asynchronous, waits up to timeoutMs for it. With 0 it
// returns true while the outcome is still open, and a later failure arrives through the error
// handler. On failure *error gets the first recorded error, which may differ from the text made
// here.
bool Pipeline::play(std::string *error, int timeoutMs)
{
    GstStateChangeReturn r = gst_element_set_state(pipeline(), GST_STATE_PLAYING);
    if (r == GST_STATE_CHANGE_ASYNC && timeoutMs == 0)
        return true;
    if (r == GST_STATE_CHANGE_ASYNC)
        r = gst_element_get_state(pipeline(), nullptr, nullptr,
                                  GstClockTime(timeoutMs) * GST_MSECOND);
    // Everything but FAILURE and ASYNC counts as started, including NO_PREROLL, which live sources
    // return because they produce no data while paused.
    if (r != GST_STATE_CHANGE_FAILURE && r != GST_STATE_CHANGE_ASYNC)
        return true;
    // The reason, if any element said it, waits on the bus.
    std::string text = r == GST_STATE_CHANGE_ASYNC ? "the pipeline did not start in time"
                                                   : "the pipeline could not start";
    glib::Owned<GstBus> bus(gst_element_get_bus(pipeline()));
    if (glib::Owned<GstMessage> m{gst_bus_pop_filtered(bus.get(), GST_MESSAGE_ERROR)})
        text = errorText(m.get());
    watch_->fail(text);
    // The bus watch may have taken the element's own words first: the
    // first error recorded is the cause.
    if (error)
        *error = lastError();
    return false;
}

// Goes down to READY, not NULL, so elements keep what they opened on reaching READY. whileStopped
// runs between stop and start, for changes that cannot be made while data flows.
bool Pipeline::restart(std::string *error, const std::function<void()> &whileStopped)
{
    gst_element_set_state(pipeline(), GST_STATE_READY);
    gst_element_get_state(pipeline(), nullptr, nullptr, 2 * GST_SECOND);
    if (whileStopped)
        whileStopped();
    // What was measured before the restart is not news any more.
    glib::Owned<GstBus> bus(gst_element_get_bus(pipeline()));
    // Switching flushing on discards the queued messages; it must go off again before play(), or
    // the bus would drop the errors of the new start.
    gst_bus_set_flushing(bus.get(), TRUE);
    gst_bus_set_flushing(bus.get(), FALSE);
    return play(error);
}

// Leaves the bus watch and the handlers in place, so play() can be called again.
void Pipeline::stopPlaying()
{
    gst_element_set_state(pipeline(), GST_STATE_NULL);
}

// Waits for a running handler, so once this returns the old one is no longer executing. It must
// not be called from inside a handler, which already holds the same mutex.
void Pipeline::setErrorHandler(std::function<void(const std::string &)> handler)
{
    std::lock_guard<std::mutex> lock(watch_->handlerMutex);
    watch_->onError = std::move(handler);
}

void Pipeline::setElementHandler(std::function<void(GstMessage *)> handler)
{
    std::lock_guard<std::mutex> lock(watch_->handlerMutex);
    watch_->onElement = std::move(handler);
}

bool Pipeline::failed() const
{
    std::lock_guard<std::mutex> lock(watch_->stateMutex);
    return watch_->failed;
}

std::string Pipeline::lastError() const
{
    std::lock_guard<std::mutex> lock(watch_->stateMutex);
    return watch_->lastError;
}

namespace {
// Runs in the streaming thread for each buffer or buffer list. A list of three 1000-byte buffers
// adds 3 to buffers and 3000 to bytes; both change under one lock, so a reader holding it sees
// matching totals.
GstPadProbeReturn countProbe(GstPad *, GstPadProbeInfo *info, gpointer data)
{
    auto *counter = static_cast<std::shared_ptr<FlowCounter> *>(data)->get();
    uint64_t bytes = 0, buffers = 0;
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
        bytes = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
        buffers = 1;
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
        GstBufferList *list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        buffers = gst_buffer_list_length(list);
        bytes = gst_buffer_list_calculate_size(list);
    }
    std::lock_guard<std::mutex> lock(counter->mutex);
    counter->bytes += bytes;
    counter->buffers += buffers;
    return GST_PAD_PROBE_OK;
}

void deleteCounter(gpointer data)
{
    delete static_cast<std::shared_ptr<FlowCounter> *>(data);
}
} // namespace

// Counts what leaves the element's "src" pad; an element without a static pad of that name is left
// uncounted. The probe owns a share of the counter, released by deleteCounter when the probe goes,
// so the caller may drop its own share earlier.
void countBuffersOut(GstElement *element, const std::shared_ptr<FlowCounter> &counter)
{
    glib::Owned<GstPad> pad(gst_element_get_static_pad(element, "src"));
    if (!pad)
        return;
    gst_pad_add_probe(pad.get(),
                      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      countProbe, new std::shared_ptr<FlowCounter>(counter), deleteCounter);
}

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void *addr);
extern "C" void __tsan_release(void *addr);
// Tells ThreadSanitizer that writes made to the buffer before this point happen before the reads
// that follow takeOver() on the same address. Other builds use the empty versions below.
void handOver(const GstBuffer *buffer)
{
    __tsan_release(const_cast<GstBuffer *>(buffer));
}
void takeOver(const GstBuffer *buffer)
{
    __tsan_acquire(const_cast<GstBuffer *>(buffer));
}
#else
void handOver(const GstBuffer *) {}
void takeOver(const GstBuffer *) {}
#endif

namespace {
GstPadProbeReturn handOverProbe(GstPad *, GstPadProbeInfo *info, gpointer)
{
    handOver(GST_PAD_PROBE_INFO_BUFFER(info));
    return GST_PAD_PROBE_OK;
}
} // namespace

// The sending half of the pair: each buffer is marked as it enters the sink, and mapFrame calls
// takeOver() before reading it.
void handOverAtSink(GstElement *sink)
{
    glib::Owned<GstPad> pad(gst_element_get_static_pad(sink, "sink"));
    if (!pad)
        return;
    gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_BUFFER, handOverProbe, nullptr, nullptr);
}

// The stamps are cleared on a copy, because the sample's buffer may have other holders who still
// need its times. The copy shares the pixel or audio memory. The push takes its own references, so
// both local objects are freed here.
void pushRestamped(GstElement *appsrc, GstSample *sample)
{
    glib::Owned<GstBuffer> buffer(gst_buffer_copy(gst_sample_get_buffer(sample)));
    GST_BUFFER_PTS(buffer.get()) = GST_CLOCK_TIME_NONE;
    GST_BUFFER_DTS(buffer.get()) = GST_CLOCK_TIME_NONE;
    glib::Owned<GstSample> restamped(
        gst_sample_new(buffer.get(), gst_sample_get_caps(sample), nullptr, nullptr));
    gst_app_src_push_sample(GST_APP_SRC(appsrc), restamped.get());
}

namespace {

// Rows compared together when finding what changed between two frames.
constexpr int kBand = 16;

// True only for BGRx, and then the caller must unmap vf; on false nothing is left mapped. The
// checks run in order, as the format can be read only after the caps have filled info.
bool mapFrame(GstSample *sample, GstVideoInfo *info, GstVideoFrame *vf)
{
    takeOver(gst_sample_get_buffer(sample));
    return gst_video_info_from_caps(info, gst_sample_get_caps(sample)) &&
           GST_VIDEO_INFO_FORMAT(info) == GST_VIDEO_FORMAT_BGRx &&
           gst_video_frame_map(vf, info, gst_sample_get_buffer(sample), GST_MAP_READ);
}

// Copies row by row because GStreamer may pad its rows while Frame packs them. With width 3 and a
// stride of 16, row 2 starts at source byte 32 but at destination pixel 6. The frame must already
// have the picture's size.
void copyRows(const GstVideoFrame &vf, Frame *frame)
{
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0);
    const auto *src = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0));
    for (int y = 0; y < frame->height; ++y)
        std::memcpy(frame->pixels.data() + size_t(y) * frame->width, src + size_t(y) * stride,
                    size_t(frame->width) * 4);
}

} // namespace

bool updateFrame(GstSample *sample, Frame *frame)
{
    GstVideoInfo info;
    GstVideoFrame vf;
    if (!mapFrame(sample, &info, &vf))
        return false;
    const int w = GST_VIDEO_FRAME_WIDTH(&vf), h = GST_VIDEO_FRAME_HEIGHT(&vf);
    // The comparison below reads and writes w by h pixels of the existing picture, so any other
    // size is refused before *frame is touched.
    if (w != frame->width || h != frame->height || frame->pixels.size() != size_t(w) * size_t(h)) {
        gst_video_frame_unmap(&vf);
        return false;
    }
    frame->changed.clear();
    // The old pixels are no basis for comparison here, so everything is copied and the list stays
    // empty; the flag itself tells the reader to redraw it all.
    if (frame->wholeChanged) {
        copyRows(vf, frame);
        gst_video_frame_unmap(&vf);
        return true;
    }
    const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&vf, 0);
    const auto *base = static_cast<const uint8_t *>(GST_VIDEO_FRAME_PLANE_DATA(&vf, 0));
    for (int y0 = 0; y0 < h; y0 += kBand) {
        const int y1 = std::min(h, y0 + kBand);
        // An empty range: the first differing row replaces both ends, and a band without
        // differences keeps right below left and lists nothing.
        int left = w, right = -1;
        for (int y = y0; y < y1; ++y) {
            uint32_t *dst = frame->pixels.data() + size_t(y) * w;
            const auto *src = reinterpret_cast<const uint32_t *>(base + size_t(y) * stride);
            // Besides skipping equal rows, this guarantees a differing pixel in the row, without
            // which the two scans below would run past its ends.
            if (std::memcmp(dst, src, size_t(w) * 4) == 0)
                continue;
            // Narrows the row to its first and last difference. In a row of 8 differing at pixels
            // 2 and 5, l is 2, r is 5 and four pixels are copied; if another row of the band
            // differs from 4 to 6, the band's range becomes 2 to 6, five wide.
            int l = 0, r = w - 1;
            while (dst[l] == src[l])
                ++l;
            while (dst[r] == src[r])
                --r;
            left = std::min(left, l);
            right = std::max(right, r);
            std::memcpy(dst + l, src + l, size_t(r - l + 1) * 4);
        }
        // One rectangle per band, as high as the band even if a single row changed. A height of 40
        // gives bands at 0, 16 and 32, the last only 8 rows high.
        if (right >= left)
            frame->changed.push_back({left, y0, right - left + 1, y1 - y0});
    }
    gst_video_frame_unmap(&vf);
    return true;
}

namespace {

// Keeps a sample and its mapping together. The destructor body runs before the members are
// destroyed, so the frame is unmapped while the sample is still referenced.
struct MappedSample {
    glib::Owned<GstSample> sample;
    GstVideoFrame frame{};
    bool mapped = false;
    ~MappedSample()
    {
        if (mapped)
            gst_video_frame_unmap(&frame);
    }
};

} // namespace

// Points the frame at GStreamer's own memory instead of copying. The pixels stay valid while
// frame->held lives and must only be read, as the mapping is read-only. On false *frame is
// unchanged and the local owner undoes any mapping.
bool holdFrame(GstSample *sample, Frame *frame)
{
    auto held = std::make_shared<MappedSample>();
    GstVideoInfo info;
    held->sample = glib::Owned<GstSample>::ref(sample);
    held->mapped = mapFrame(sample, &info, &held->frame);
    const int stride = held->mapped ? GST_VIDEO_FRAME_PLANE_STRIDE(&held->frame, 0) : 0;
    // heldStride counts pixels, not bytes: 2560 bytes become 640. A stride that is not a multiple
    // of 4 cannot be expressed that way and is refused.
    if (!held->mapped || stride % 4 != 0)
        return false;
    frame->width = GST_VIDEO_FRAME_WIDTH(&held->frame);
    frame->height = GST_VIDEO_FRAME_HEIGHT(&held->frame);
    frame->heldPixels = static_cast<const uint32_t *>(GST_VIDEO_FRAME_PLANE_DATA(&held->frame, 0));
    frame->heldStride = stride / 4;
    frame->held = std::move(held);
    frame->wholeChanged = true;
    frame->changed.clear();
    return true;
}

// Sizes the frame to fit the sample, so it also suits an empty frame or a changed format, where
// updateFrame would return false.
bool copyFrame(GstSample *sample, Frame *frame)
{
    GstVideoInfo info;
    GstVideoFrame vf;
    if (!mapFrame(sample, &info, &vf))
        return false;
    frame->width = GST_VIDEO_FRAME_WIDTH(&vf);
    frame->height = GST_VIDEO_FRAME_HEIGHT(&vf);
    // Must come before copyRows, which writes width times height pixels without checking the room.
    frame->pixels.resize(size_t(frame->width) * size_t(frame->height));
    copyRows(vf, frame);
    frame->wholeChanged = true;
    frame->changed.clear();
    gst_video_frame_unmap(&vf);
    return true;
}

} // namespace media
} // namespace standin
