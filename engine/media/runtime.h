#ifndef STANDIN_MEDIA_RUNTIME_H
#define STANDIN_MEDIA_RUNTIME_H

// GStreamer inside the engine: initialised on a thread of the engine's own,
// which then runs the one GLib main loop that every pipeline's bus watch is
// attached to. Nothing of GLib or GStreamer leaves engine/media.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gst/gst.h>

namespace standin {
namespace media {

class Runtime
{
public:
    static Runtime &instance();

    // Starts the loop thread, which initialises GStreamer first. Returns at
    // once; a running runtime is left as it is.
    void start();
    // Waits until GStreamer is initialised (starting the runtime if needed);
    // false if it could not be.
    bool waitReady();
    // Quits the loop and joins its thread. Pipelines still alive keep
    // working but receive no bus messages until the next start().
    void stop();
    bool running() const;
    bool onLoopThread() const;

    // The loop's context, for attaching sources; null while stopped.
    GMainContext *context() const;
    // Runs `fn` on the loop thread and returns when it has run (at once when
    // called there). False if the runtime is not running.
    bool invokeSync(const std::function<void()> &fn);
    // Runs `fn` on the loop thread later, starting the runtime if needed;
    // never waits, not even for GStreamer's initialisation.
    void post(std::function<void()> fn);

    // Where media lines go (the engine's log file); empty drops them.
    void setLogger(std::function<void(const std::string &)> logger);
    void log(const char *format, ...) __attribute__((format(printf, 2, 3)));

    // Whether an element factory of this name is installed.
    bool hasElement(const char *factory);

private:
    Runtime() = default;
    void run();

    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::thread thread_;
    std::thread::id loopId_;
    GMainContext *context_ = nullptr;
    GMainLoop *loop_ = nullptr;
    enum State { Stopped, Starting, Ready, Failed } state_ = Stopped;
    bool gstInitialised_ = false;
    std::vector<std::function<void()>> pending_; // posted while starting

    std::mutex logMutex_;
    std::function<void(const std::string &)> logger_;
};

} // namespace media
} // namespace standin

#endif
