#ifndef STANDIN_MEDIA_RUNTIME_H
#define STANDIN_MEDIA_RUNTIME_H

// GStreamer inside the engine: initialised on the media loop thread, which
// then runs the one GLib main loop that every pipeline's bus watch is
// attached to. Nothing of GLib or GStreamer leaves engine/media.

#include <functional>
#include <mutex>
#include <string>

#include "glib/loop_thread.h"

namespace standin {
namespace media {

// start() returns at once (the first run's registry scan happens on the
// loop thread); waitReady() says whether GStreamer could be initialised.
// A stopped runtime leaves pipelines alive but without bus messages until
// the next start().
class Runtime : public glib::LoopThread
{
public:
    static Runtime &instance();

    // Where media lines go (the engine's log file); empty drops them.
    void setLogger(std::function<void(const std::string &)> logger);
    void log(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Whether an element factory of this name is installed.
    bool hasElement(const char *factory);

private:
    Runtime();
    bool initialise();

    bool gstInitialised_ = false; // loop thread only
    std::mutex logMutex_;
    std::function<void(const std::string &)> logger_;
};

} // namespace media
} // namespace standin

#endif
