/*
 * Runs queued functions and timers on one detached thread that owns a GLib context. Posting starts
 * the thread on first use, appends to a queue under the mutex and wakes the context with an idle
 * source, whose callback drains the queue in order. Synchronous calls are built on posting, while
 * timers attach to the context directly and so need the thread started beforehand.
 */
#include "loop.h"

#include <memory>

namespace standin {
namespace net {

Loop &Loop::instance()
{
    // Never destroyed: the thread may still run while the process exits.
    static Loop *loop = new Loop;
    return *loop;
}

void Loop::start()
{
    std::unique_lock<std::mutex> lock(mutex_);
    if (context_)
        return;
    thread_ = std::thread([this] { run(); });
    thread_.detach();
    // Waiting releases the mutex, which run() needs to publish the context.
    started_.wait(lock, [this] { return context_ != nullptr; });
}

void Loop::run()
{
    GMainContext *context = g_main_context_new();
    // GIO operations begun on this thread deliver their callbacks to its thread-default context,
    // so this must precede any work.
    g_main_context_push_thread_default(context);
    GMainLoop *loop = g_main_loop_new(context, FALSE);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        loopId_ = std::this_thread::get_id();
        context_ = context;
    }
    started_.notify_all();
    g_main_loop_run(loop); // runs for the life of the process
}

bool Loop::onLoopThread() const
{
    return std::this_thread::get_id() == loopId_;
}

gboolean Loop::drainQueue(gpointer self)
{
    Loop *loop = static_cast<Loop *>(self);
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> lock(loop->mutex_);
            if (loop->queue_.empty()) {
                // Cleared under the same lock that saw the queue empty, so a later post attaches a
                // new source and is not stranded.
                loop->wakePending_ = false;
                return G_SOURCE_REMOVE;
            }
            fn = std::move(loop->queue_.front());
            loop->queue_.pop_front();
        }
        // Called with the mutex released, so `fn` may post; that work runs in this same drain.
        fn();
    }
}

void Loop::post(std::function<void()> fn)
{
    // Comes before the lock because start() takes the same non-recursive mutex.
    start();
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(std::move(fn));
    if (wakePending_)
        return;
    wakePending_ = true;
    GSource *source = g_idle_source_new();
    g_source_set_callback(source, drainQueue, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
}

bool Loop::invokeSync(const std::function<void()> &fn, int timeoutMs)
{
    if (onLoopThread()) {
        fn();
        return true;
    }
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    };
    // Shared because the caller may time out and leave first. `fn` can still run afterwards, so
    // whatever it refers to must outlive the wait.
    auto done = std::make_shared<Done>();
    post([fn, done] {
        fn();
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(done->mutex);
    return done->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return done->done; });
}

namespace {
gboolean timerFired(gpointer data)
{
    auto *fn = static_cast<std::function<bool()> *>(data);
    return (*fn)() ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}
void timerFree(gpointer data)
{
    delete static_cast<std::function<bool()> *>(data);
}
} // namespace

// The caller holds its own reference besides the context's, so cancelTimer is due even after `fn`
// has returned false and ended the timer.
GSource *Loop::addTimer(int ms, std::function<bool()> fn)
{
    GSource *source = g_timeout_source_new(guint(ms > 0 ? ms : 0));
    g_source_set_callback(source, timerFired, new std::function<bool()>(std::move(fn)), timerFree);
    g_source_attach(source, context_);
    return source;
}

void Loop::cancelTimer(GSource *&source)
{
    if (!source)
        return;
    g_source_destroy(source);
    g_source_unref(source);
    source = nullptr;
}

} // namespace net
} // namespace standin
