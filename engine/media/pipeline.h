#ifndef STANDIN_MEDIA_PIPELINE_H
#define STANDIN_MEDIA_PIPELINE_H

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <gst/gst.h>

#include "frame.h"
#include "glib/loop_thread.h"
#include "media/owned.h"

namespace standin {
namespace media {

// One GStreamer pipeline with its bus watched on the runtime's loop thread.
// Errors and element messages reach the handlers there; the destructor
// waits out a handler that is running and guarantees none starts after it.
class Pipeline
{
public:
    // Builds the pipeline from a launch description. Null, with the reason
    // in *error, if an element is missing or the description is wrong.
    static std::unique_ptr<Pipeline> parse(const std::string &description, std::string *error);
    ~Pipeline();

    Pipeline(const Pipeline &) = delete;
    Pipeline &operator=(const Pipeline &) = delete;

    GstElement *pipeline() const { return pipeline_.get(); }
    // A named element of the pipeline (borrowed), or null.
    GstElement *element(const char *name) const;

    // Sets PLAYING and waits (up to timeoutMs) for the state change; false,
    // with the reason, if the pipeline errors or does not get there. A
    // pipeline fed by the engine gets there only with its first frame, so
    // it passes 0: no wait, only a refusal fails.
    bool play(std::string *error, int timeoutMs = 5000);
    // Brings the pipeline to READY, runs `whileStopped` (no data flows
    // then) and goes back to PLAYING, so that elements that read their
    // settings only when they start read them again.
    bool restart(std::string *error, const std::function<void()> &whileStopped = nullptr);
    void stopPlaying();

    // Called on the loop thread with the first error's text, once: later
    // errors of the same failure are its consequences.
    void setErrorHandler(std::function<void(const std::string &)> handler);
    // Called on the loop thread for every element message.
    void setElementHandler(std::function<void(GstMessage *)> handler);

    bool failed() const;
    std::string lastError() const; // the first error's text

    // The state shared with the bus watch.
    struct Watch;

private:
    explicit Pipeline(GstElement *pipeline);

    glib::Owned<GstElement> pipeline_;
    std::shared_ptr<Watch> watch_;
    glib::AttachedSource busWatch_;
};

// Copies of a buffer's size counted between two elements: what really
// flows there.
struct FlowCounter {
    std::mutex mutex;
    uint64_t bytes = 0;
    uint64_t buffers = 0;
};
// Counts every buffer that leaves `element`'s source pad.
void countBuffersOut(GstElement *element, const std::shared_ptr<FlowCounter> &counter);

// GLib hands buffers from GStreamer's threads to ours through futexes the
// thread sanitizer cannot see; these two tell it (and compile to nothing
// elsewhere). handOver on the thread that filled `buffer`, takeOver on the
// one that reads it.
void handOver(const GstBuffer *buffer);
void takeOver(const GstBuffer *buffer);
// Calls handOver for every buffer that reaches `sink`.
void handOverAtSink(GstElement *sink);

// Pushes a copy of `sample` into `appsrc` without its times, for the appsrc
// to stamp anew as it arrives (do-timestamp): a sample of another pipeline,
// whose times count from that pipeline's start.
void pushRestamped(GstElement *appsrc, GstSample *sample);

// Copies a BGRx sample into *frame (0x00RRGGBB, rows packed); false if the
// sample is not a raw video frame.
bool copyFrame(GstSample *sample, Frame *frame);
// Makes *frame show a BGRx sample where it is, holding it mapped until the
// frame lets go of it; false if the sample is not a raw video frame.
bool holdFrame(GstSample *sample, Frame *frame);
// Brings *frame, which holds an earlier picture of the sample's size, up to
// the sample in one pass: only what differs is written and listed in
// frame->changed, in bands of rows, unless frame->wholeChanged asks for all
// of it. False, with *frame untouched, if the sample is not a BGRx frame of
// that size.
bool updateFrame(GstSample *sample, Frame *frame);

} // namespace media
} // namespace standin

#endif
