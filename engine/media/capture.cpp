#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gst/app/gstappsink.h>

#include "core/log.h"
#include "frame.h"
#include "media/owned.h"
#include "pipeline.h"
#include "x11.h"

namespace standin {
namespace {

// How long the drawing thread waits for the first picture of a capture
// that is starting or has just changed size.
constexpr int kFirstFrameWaitMs = 3000;

std::string outputCaps(int w, int h, int fps)
{
    return "video/x-raw,format=BGRx,width=" + std::to_string(w) + ",height=" + std::to_string(h) +
           ",framerate=" + std::to_string(fps) + "/1,pixel-aspect-ratio=1/1";
}

struct CaptureState {
    std::mutex mutex;
    std::condition_variable cond;
    bool started = false; // the starter has finished, whatever its outcome
    bool cancelled = false;
    bool failed = false;
    std::unique_ptr<media::Pipeline> pipeline;
    GstElement *size = nullptr;
    Frame latest;
    uint64_t received = 0;
    SourceFailure onFailure;

    // The owner's handler says it in the log, with what it did about it;
    // without one, the capture says it itself.
    void fail(const std::string &label, const std::string &why)
    {
        SourceFailure report;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (failed || cancelled)
                return;
            failed = true;
            report = std::move(onFailure);
            onFailure = nullptr;
        }
        cond.notify_all();
        if (report)
            report(why);
        else
            logLine("media: %s failed: %s", label.c_str(), why.c_str());
    }
};

void deleteState(gpointer data)
{
    delete static_cast<std::shared_ptr<CaptureState> *>(data);
}

GstFlowReturn onSample(GstAppSink *sink, gpointer data)
{
    auto *state = static_cast<std::shared_ptr<CaptureState> *>(data)->get();
    glib::Owned<GstSample> sample(gst_app_sink_pull_sample(sink));
    if (!sample)
        return GST_FLOW_OK;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (media::copyFrame(sample.get(), &state->latest))
            state->latest.seq = ++state->received;
    }
    state->cond.notify_all();
    return GST_FLOW_OK;
}

// A live source (a screen, a window, a camera) that GStreamer captures,
// scales to the stream's size keeping its proportions and converts; the
// drawing thread takes its newest picture whenever a frame is due. A
// capture that fails while running stops, keeps its last picture and says
// so once through its failure handler.
class LiveCapture : public SourceBase
{
public:
    // `head` is the launch line up to the final scaling: the source and
    // what its pictures need before they can be scaled.
    LiveCapture(std::string what, const std::string &head, int width, int height, int fps,
                SourceFailure onFailure)
        : SourceBase(width, height, fps), what_(std::move(what)),
          state_(std::make_shared<CaptureState>())
    {
        state_->onFailure = std::move(onFailure);
        auto state = state_;
        const std::string label = what_;
        const std::string description =
            head + " ! videoscale add-borders=true ! capsfilter name=size caps=\"" +
            outputCaps(this->width(), this->height(), this->fps()) +
            "\" ! appsink name=sink sync=false max-buffers=1 drop=true";
        // Built on a thread of its own, so that neither the caller (who may
        // hold the engine's lock) nor the drawing thread waits for
        // GStreamer to start or for the device to open.
        starter_ = std::thread([state, label, description] { start(state, label, description); });
    }

    ~LiveCapture() override
    {
        std::unique_ptr<media::Pipeline> pipeline;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            state_->cancelled = true;
            state_->onFailure = nullptr;
        }
        starter_.join();
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            pipeline = std::move(state_->pipeline);
        }
        pipeline.reset();
    }

protected:
    void render(Frame &frame, uint64_t, bool fresh) override
    {
        frame.wholeChanged = true;
        std::unique_lock<std::mutex> lock(state_->mutex);
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstFrameWaitMs);
        if (!state_->cond.wait_until(lock, deadline, [&] { return state_->started; }))
            return;
        if (!state_->pipeline || state_->failed)
            return; // keeps the last picture; the log says why
        if (frame.width != width_ || frame.height != height_ || fps() != fps_) {
            width_ = frame.width;
            height_ = frame.height;
            fps_ = fps();
            glib::Owned<GstCaps> caps(
                gst_caps_from_string(outputCaps(width_, height_, fps_).c_str()));
            g_object_set(state_->size, "caps", caps.get(), nullptr);
        }
        auto matches = [&] {
            return state_->failed ||
                   (state_->latest.seq != shown_ && state_->latest.width == frame.width &&
                    state_->latest.height == frame.height);
        };
        // The first picture of a size is waited for, so that a capture
        // never shows a black frame where the screen had a picture.
        if (fresh || shown_ == 0)
            state_->cond.wait_until(lock, deadline, matches);
        if (state_->failed || !matches())
            return;
        shown_ = state_->latest.seq;
        // Handed over, not copied: the capture writes its next picture
        // into the buffer the frame gives back, which is of the same size.
        frame.pixels.swap(state_->latest.pixels);
    }

private:
    static void start(const std::shared_ptr<CaptureState> &state, const std::string &label,
                      const std::string &description)
    {
        std::string why;
        std::unique_ptr<media::Pipeline> pipeline = media::Pipeline::parse(description, &why);
        if (pipeline) {
            GstElement *sink = pipeline->element("sink");
            media::handOverAtSink(sink);
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = onSample;
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks,
                                       new std::shared_ptr<CaptureState>(state), deleteState);
            std::weak_ptr<CaptureState> weak = state;
            pipeline->setErrorHandler([weak, label](const std::string &error) {
                if (auto s = weak.lock())
                    s->fail(label, error);
            });
            if (!pipeline->play(&why, 0))
                pipeline.reset();
        }
        bool failedToStart = false;
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            if (!state->cancelled && pipeline) {
                state->size = pipeline->element("size");
                state->pipeline = std::move(pipeline);
            } else if (!state->cancelled) {
                failedToStart = true;
            }
            state->started = true;
        }
        state->cond.notify_all();
        if (failedToStart)
            state->fail(label, "could not start: " + why);
        // A pipeline left over from a cancelled start goes here, off the lock.
    }

    const std::string what_;
    std::shared_ptr<CaptureState> state_;
    std::thread starter_;
    uint64_t shown_ = 0;
    int width_ = 0, height_ = 0, fps_ = 0;
};

} // namespace

std::shared_ptr<VideoSource> makeScreenCapture(unsigned long xwindow, int width, int height,
                                               int fps, const CaptureArea &area,
                                               SourceFailure onFailure)
{
    // Errors on the capture's own X connection must not end the process.
    installMediaErrorHandler();
    guardXImageSource();
    char target[64];
    std::snprintf(target, sizeof target, "screen capture of window 0x%lx", xwindow);
    std::string head = "ximagesrc name=src use-damage=false";
    if (const char *display = std::getenv("DISPLAY"))
        head += std::string(" display-name=\"") + display + "\"";
    // 0 or a root window: the whole screen, with its pointer; a window
    // without, as the pointer is not part of what it shows.
    const bool root = xwindow == 0 || isRootWindow(xwindow);
    if (!root)
        head += " xid=" + std::to_string(xwindow) + " show-pointer=false";
    if (area.width > 0 && area.height > 0) {
        // The end corner is inclusive.
        head += " startx=" + std::to_string(area.x) + " starty=" + std::to_string(area.y) +
                " endx=" + std::to_string(area.x + area.width - 1) +
                " endy=" + std::to_string(area.y + area.height - 1);
    }
    // The screen's pixels are the picture's: whatever size the display
    // reports in millimetres, they are drawn square.
    head += " ! capssetter caps=\"video/x-raw,pixel-aspect-ratio=1/1\" ! videoconvert";
    return std::make_shared<LiveCapture>(target, head, width, height, fps, std::move(onFailure));
}

std::shared_ptr<VideoSource> makeDeviceCapture(const std::string &element, const std::string &name,
                                               int captureWidth, int captureHeight, int captureFps,
                                               bool jpeg, int width, int height, int fps,
                                               SourceFailure onFailure)
{
    // The camera runs in one of its own modes; the stream's size and rate
    // are made from it.
    const std::string mode = std::string(jpeg ? "image/jpeg" : "video/x-raw") +
                             ",width=" + std::to_string(captureWidth) +
                             ",height=" + std::to_string(captureHeight) +
                             ",framerate=" + std::to_string(captureFps) + "/1";
    const std::string head = element + " name=src ! capsfilter caps=\"" + mode + "\" ! " +
                             (jpeg ? "jpegdec ! " : "") + "videoconvert ! videorate";
    return std::make_shared<LiveCapture>("camera \"" + name + "\"", head, width, height, fps,
                                         std::move(onFailure));
}

} // namespace standin
