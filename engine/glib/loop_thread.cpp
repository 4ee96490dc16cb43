#include "glib/loop_thread.h"

#include <memory>

#include "core/one_shot.h"

namespace standin {
namespace glib {

LoopThread::LoopThread(std::function<bool()> prepare) : prepare_(std::move(prepare)) {}

LoopThread::~LoopThread()
{
    stop();
}

void LoopThread::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != Stopped)
        return;
    state_ = Starting;
    thread_ = std::thread([this] { run(); });
}

void LoopThread::run()
{
    const bool ok = !prepare_ || prepare_();
    Owned<GMainContext> context(ok ? g_main_context_new() : nullptr);
    Owned<GMainLoop> loop(ok ? g_main_loop_new(context.get(), FALSE) : nullptr);
    if (ok)
        g_main_context_push_thread_default(context.get());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        context_ = context.get();
        loop_ = loop.get();
        loopId_ = std::this_thread::get_id();
        state_ = ok ? Ready : Failed;
        if (ok && !queue_.empty())
            wakeLocked(); // what was posted while starting
    }
    changed_.notify_all();
    std::deque<std::function<void()>> dropped;
    if (!ok) {
        std::lock_guard<std::mutex> lock(mutex_);
        dropped.swap(queue_);
        return;
    }
    g_main_loop_run(loop.get());
    g_main_context_pop_thread_default(context.get());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        context_ = nullptr;
        loop_ = nullptr;
        loopId_ = std::thread::id();
        wakePending_ = false;
        dropped.swap(queue_);
    }
    // Dropped outside the lock: what they own may post again as it goes.
    dropped.clear();
}

bool LoopThread::waitReady()
{
    start();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return state_ != Starting; });
    return state_ == Ready;
}

void LoopThread::stop()
{
    std::thread thread;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (state_ == Stopped)
            return;
        changed_.wait(lock, [this] { return state_ != Starting; });
        if (state_ == Ready) {
            // Quit from inside the loop, after what was posted before: a quit
            // before the loop runs would be lost.
            GMainLoop *loop = loop_;
            queue_.push_back([loop] { g_main_loop_quit(loop); });
            wakeLocked();
        }
        thread = std::move(thread_);
    }
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = Stopped;
}

bool LoopThread::running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == Ready;
}

bool LoopThread::onLoopThread() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == Ready && loopId_ == std::this_thread::get_id();
}

Owned<GMainContext> LoopThread::context() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return Owned<GMainContext>::ref(context_);
}

void LoopThread::wakeLocked()
{
    if (wakePending_ || !context_)
        return;
    wakePending_ = true;
    GSource *source = g_idle_source_new();
    g_source_set_callback(source, drain, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
}

gboolean LoopThread::drain(gpointer self)
{
    auto *thread = static_cast<LoopThread *>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard<std::mutex> lock(thread->mutex_);
        batch.swap(thread->queue_);
        thread->wakePending_ = false;
    }
    // What runs here and posts again is woken by a source of its own.
    for (auto &fn : batch) {
        fn();
        fn = nullptr;
    }
    return G_SOURCE_REMOVE;
}

void LoopThread::post(std::function<void()> fn)
{
    start();
    std::unique_lock<std::mutex> lock(mutex_);
    if (state_ == Failed) {
        lock.unlock();
        fn = nullptr; // dropped outside the lock, as in run()
        return;
    }
    queue_.push_back(std::move(fn));
    wakeLocked();
}

bool LoopThread::invokeSync(const std::function<void()> &fn)
{
    if (onLoopThread()) {
        fn();
        return true;
    }
    if (!running())
        return false;
    // Set when the posted call is destroyed, run or dropped, so that a loop
    // stopping before its turn never leaves the caller waiting.
    struct Call {
        OneShot over;
        bool ran = false;
    };
    struct Finish {
        explicit Finish(std::shared_ptr<Call> c) : call(std::move(c)) {}
        Finish(const Finish &) = delete;
        Finish &operator=(const Finish &) = delete;
        ~Finish() { call->over.set(); }
        std::shared_ptr<Call> call;
    };
    auto call = std::make_shared<Call>();
    auto finish = std::make_shared<Finish>(call);
    post([&fn, finish] {
        fn();
        finish->call->ran = true;
    });
    finish.reset();
    call->over.wait();
    return call->ran;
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

AttachedSource LoopThread::addTimer(int ms, std::function<bool()> fn)
{
    GSource *source = g_timeout_source_new(guint(ms > 0 ? ms : 0));
    g_source_set_callback(source, timerFired, new std::function<bool()>(std::move(fn)), timerFree);
    Owned<GMainContext> here = context();
    if (!here) {
        g_source_unref(source); // never attached to GLib's global context
        return AttachedSource();
    }
    g_source_attach(source, here.get());
    return AttachedSource(source);
}

} // namespace glib
} // namespace standin
