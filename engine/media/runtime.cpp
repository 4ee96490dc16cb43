#include "runtime.h"

#include <cstdarg>
#include <cstdio>

namespace standin {
namespace media {

Runtime &Runtime::instance()
{
    // Never destroyed: GStreamer cannot be initialised twice in a process,
    // and threads of its own may outlive static destructors.
    static Runtime *runtime = new Runtime;
    return *runtime;
}

void Runtime::start()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_ != Stopped)
        return;
    state_ = Starting;
    thread_ = std::thread([this] { run(); });
}

void Runtime::run()
{
    GError *error = nullptr;
    bool ok;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        ok = gstInitialised_;
    }
    if (!ok) {
        // The registry scan of a first run happens here, off the caller's thread.
        ok = gst_init_check(nullptr, nullptr, &error);
        if (!ok) {
            log("media: GStreamer could not be initialised: %s",
                error ? error->message : "unknown error");
            g_clear_error(&error);
        }
    }
    GMainContext *context = ok ? g_main_context_new() : nullptr;
    GMainLoop *loop = ok ? g_main_loop_new(context, FALSE) : nullptr;
    if (ok)
        g_main_context_push_thread_default(context);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        gstInitialised_ = ok;
        context_ = context;
        loop_ = loop;
        loopId_ = std::this_thread::get_id();
        state_ = ok ? Ready : Failed;
    }
    cond_.notify_all();
    std::vector<std::function<void()>> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending.swap(pending_);
    }
    if (!ok)
        return;
    for (auto &fn : pending)
        fn();
    pending.clear();
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(context);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        context_ = nullptr;
        loop_ = nullptr;
        loopId_ = std::thread::id();
    }
    // Sources still attached (watches of pipelines not yet destroyed) keep
    // the context alive through their own references.
    g_main_loop_unref(loop);
    g_main_context_unref(context);
}

bool Runtime::waitReady()
{
    start();
    std::unique_lock<std::mutex> lock(mutex_);
    cond_.wait(lock, [this] { return state_ != Starting; });
    return state_ == Ready;
}

namespace {
gboolean quitLoop(gpointer loop)
{
    g_main_loop_quit(static_cast<GMainLoop *>(loop));
    return G_SOURCE_REMOVE;
}
} // namespace

void Runtime::stop()
{
    std::thread thread;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (state_ == Stopped)
            return;
        cond_.wait(lock, [this] { return state_ != Starting; });
        if (loop_) {
            // Quit from inside the loop: a quit before it runs would be lost.
            GSource *quit = g_idle_source_new();
            g_source_set_callback(quit, quitLoop, g_main_loop_ref(loop_),
                                  reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
            g_source_attach(quit, context_);
            g_source_unref(quit);
        }
        thread = std::move(thread_);
    }
    if (thread.joinable())
        thread.join();
    std::lock_guard<std::mutex> lock(mutex_);
    state_ = Stopped;
}

bool Runtime::running() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == Ready;
}

bool Runtime::onLoopThread() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return state_ == Ready && loopId_ == std::this_thread::get_id();
}

GMainContext *Runtime::context() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return context_;
}

namespace {
struct Invocation {
    const std::function<void()> *fn;
    std::mutex mutex;
    std::condition_variable cond;
    bool done = false;
};

gboolean runInvocation(gpointer data)
{
    auto *inv = static_cast<Invocation *>(data);
    (*inv->fn)();
    std::lock_guard<std::mutex> lock(inv->mutex);
    inv->done = true;
    inv->cond.notify_all();
    return G_SOURCE_REMOVE;
}
} // namespace

bool Runtime::invokeSync(const std::function<void()> &fn)
{
    if (onLoopThread()) {
        fn();
        return true;
    }
    GMainContext *context = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ != Ready)
            return false;
        context = g_main_context_ref(context_);
    }
    Invocation inv;
    inv.fn = &fn;
    g_main_context_invoke(context, runInvocation, &inv);
    g_main_context_unref(context);
    std::unique_lock<std::mutex> lock(inv.mutex);
    inv.cond.wait(lock, [&] { return inv.done; });
    return true;
}

namespace {
gboolean runPosted(gpointer data)
{
    (*static_cast<std::function<void()> *>(data))();
    return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data)
{
    delete static_cast<std::function<void()> *>(data);
}
} // namespace

void Runtime::post(std::function<void()> fn)
{
    start();
    GMainContext *context = nullptr;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (state_ == Starting) {
            pending_.push_back(std::move(fn));
            return;
        }
        if (state_ != Ready)
            return;
        context = g_main_context_ref(context_);
    }
    g_main_context_invoke_full(context, G_PRIORITY_DEFAULT, runPosted,
                               new std::function<void()>(std::move(fn)), deletePosted);
    g_main_context_unref(context);
}

void Runtime::setLogger(std::function<void(const std::string &)> logger)
{
    std::lock_guard<std::mutex> lock(logMutex_);
    logger_ = std::move(logger);
}

void Runtime::log(const char *format, ...)
{
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    std::lock_guard<std::mutex> lock(logMutex_);
    if (logger_)
        logger_(buffer);
}

bool Runtime::hasElement(const char *factory)
{
    if (!waitReady())
        return false;
    GstElementFactory *f = gst_element_factory_find(factory);
    if (!f)
        return false;
    gst_object_unref(f);
    return true;
}

} // namespace media
} // namespace standin
