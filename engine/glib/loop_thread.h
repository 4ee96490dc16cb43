#ifndef STANDIN_GLIB_LOOP_THREAD_H
#define STANDIN_GLIB_LOOP_THREAD_H

// A GLib main loop with a context of its own on a thread of its own: the one
// place where the engine's GLib objects live and their callbacks run. Other
// threads hand it work with post() or invokeSync().

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "glib/owned.h"

namespace standin {
namespace glib {

// A source attached to a context, destroyed (and so never dispatched again)
// when the owner goes or is reset. Resetting it from its own callback is safe.
class AttachedSource
{
public:
    AttachedSource() noexcept = default;
    // Takes over the caller's reference to an attached source.
    explicit AttachedSource(GSource *attached) noexcept : source_(attached) {}
    AttachedSource(AttachedSource &&other) noexcept : source_(std::exchange(other.source_, nullptr))
    {
    }
    AttachedSource &operator=(AttachedSource &&other) noexcept
    {
        reset(std::exchange(other.source_, nullptr));
        return *this;
    }
    AttachedSource(const AttachedSource &) = delete;
    AttachedSource &operator=(const AttachedSource &) = delete;
    ~AttachedSource() { reset(); }

    void reset(GSource *attached = nullptr) noexcept
    {
        if (GSource *old = std::exchange(source_, attached)) {
            g_source_destroy(old);
            g_source_unref(old);
        }
    }
    explicit operator bool() const noexcept { return source_ != nullptr; }
    GSource *get() const noexcept { return source_; }

private:
    GSource *source_ = nullptr;
};

class LoopThread
{
public:
    // `prepare` runs first on every new loop thread, before its context is
    // made; when it returns false the loop does not run and the thread counts
    // as failed until stop().
    explicit LoopThread(std::function<bool()> prepare = nullptr);
    ~LoopThread();
    LoopThread(const LoopThread &) = delete;
    LoopThread &operator=(const LoopThread &) = delete;

    // Starts the loop thread if it is stopped; returns at once.
    void start();
    // Starts it if needed and waits until its loop runs (or has failed to).
    bool waitReady();
    // Runs what was posted before, quits the loop and joins its thread; work
    // posted while it stops is dropped. Sources others attached stay on the
    // old context, never dispatched again, until they are destroyed. Never
    // from the loop thread itself.
    void stop();
    bool running() const;
    bool onLoopThread() const;

    // The loop's context, for attaching sources; empty while not running.
    Owned<GMainContext> context() const;

    // Runs `fn` on the loop thread after everything posted before it, also
    // when called there; starts the thread if it is stopped. Work posted to a
    // thread that failed is dropped.
    void post(std::function<void()> fn);
    // Runs `fn` on the loop thread and returns once it has run, at once when
    // called there: no time-out, so `fn` may use the caller's locals. False,
    // and `fn` not run, if the loop is not running or stops before its turn.
    bool invokeSync(const std::function<void()> &fn);

    // `fn` runs on the loop thread every `ms` milliseconds while it returns
    // true. Loop thread only.
    AttachedSource addTimer(int ms, std::function<bool()> fn);

private:
    void run();
    static gboolean drain(gpointer self);
    void wakeLocked();

    const std::function<bool()> prepare_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    enum State { Stopped, Starting, Ready, Failed } state_ = Stopped;
    std::thread thread_;
    std::thread::id loopId_;
    GMainContext *context_ = nullptr; // ours while Ready
    GMainLoop *loop_ = nullptr;
    std::deque<std::function<void()>> queue_;
    bool wakePending_ = false;
};

} // namespace glib
} // namespace standin

#endif
