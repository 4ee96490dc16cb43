#ifndef STANDIN_NET_LOOP_H
#define STANDIN_NET_LOOP_H

// The signalling thread: one GLib main loop with a context of its own, on a
// thread of the engine's own. Every GLib, libsoup and JSON object of the
// network mode lives on it; other threads hand it work through post().

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <glib.h>

namespace standin {
namespace net {

class Loop
{
public:
    static Loop &instance();

    // Starts the thread if it is not running; returns once its context runs.
    void start();
    bool onLoopThread() const;
    // Runs `fn` on the loop thread after everything posted before it.
    void post(std::function<void()> fn);
    // Runs `fn` there and waits for it (at once when called there). False if
    // it did not finish within timeoutMs.
    bool invokeSync(const std::function<void()> &fn, int timeoutMs);

    // A timer on the loop's context; `fn` runs on the loop thread every
    // `ms` milliseconds while it returns true. Loop thread only; the
    // returned source is destroyed with cancelTimer.
    GSource *addTimer(int ms, std::function<bool()> fn);
    static void cancelTimer(GSource *&source);

private:
    Loop() = default;
    void run();
    static gboolean drainQueue(gpointer self);

    std::mutex mutex_;
    std::condition_variable started_;
    std::thread thread_;
    std::thread::id loopId_;
    GMainContext *context_ = nullptr;
    std::deque<std::function<void()>> queue_;
    bool wakePending_ = false;
};

} // namespace net
} // namespace standin

#endif
