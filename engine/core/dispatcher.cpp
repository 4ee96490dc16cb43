/*
 * Runs queued closures one at a time on a single background thread, by due time and then by
 * posting order. Channel raises due times where needed before handing tasks over, so its own tasks
 * keep their order. Stopping ends the thread, discards what is still queued and makes later posts
 * do nothing.
 */
#include "dispatcher.h"

#include <exception>
#include <map>
#include <thread>

#include "log.h"
#include "one_shot.h"

namespace standin {

struct Dispatcher::Impl {
    std::mutex mutex;
    std::condition_variable wake;
    // The sequence number keeps tasks with the same due time distinct and in posting order: (t, 4)
    // runs before (t, 5).
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks;
    uint64_t seq = 0;
    bool stopping = false;
    std::thread thread;
    std::atomic<std::thread::id> threadId{};

    void run()
    {
        threadId = std::this_thread::get_id();
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            if (tasks.empty()) {
                wake.wait(lock);
                continue;
            }
            auto it = tasks.begin();
            if (it->first.first > Clock::now()) {
                wake.wait_until(lock, it->first.first);
                continue;
            }
            std::function<void()> task = std::move(it->second);
            tasks.erase(it);
            // A task may post again, which would deadlock if this mutex were still held.
            lock.unlock();
            try {
                task();
            } catch (const std::exception &e) {
                logLine("engine thread: a task threw: %s", e.what());
            } catch (...) {
                logLine("engine thread: a task threw");
            }
            // Destroys the captured objects while unlocked, since their destructors may post too.
            task = nullptr;
            lock.lock();
        }
    }
};

namespace {
std::atomic<Dispatcher *> g_instance{nullptr};
thread_local bool t_swallowNext = false;

// Stops the engine thread when the process exits, before the C++ runtime
// tears down what its tasks might still use.
struct ExitStopper {
    ~ExitStopper()
    {
        if (Dispatcher *d = g_instance.load())
            d->stop();
    }
} g_exitStopper;
} // namespace

Dispatcher::Dispatcher() : d(new Impl)
{
    d->thread = std::thread([this] { d->run(); });
}

Dispatcher &Dispatcher::instance()
{
    // Never destroyed; the thread is stopped by ExitStopper.
    static Dispatcher *instance = [] {
        Dispatcher *p = new Dispatcher;
        g_instance = p;
        return p;
    }();
    return *instance;
}

void Dispatcher::post(Clock::time_point due, std::function<void()> task)
{
    std::lock_guard<std::mutex> lock(d->mutex);
    if (d->stopping)
        return;
    // Only a new earliest task has to cut the thread's wait short.
    const bool first = d->tasks.empty() || due < d->tasks.begin()->first.first;
    d->tasks.emplace(std::make_pair(due, d->seq++), std::move(task));
    if (first)
        d->wake.notify_one();
}

bool Dispatcher::onEngineThread() const
{
    return d->threadId.load() == std::this_thread::get_id();
}

bool Dispatcher::drain(int timeoutMs)
{
    auto done = std::make_shared<OneShot>();
    // The marker is shared because it may run after a timed-out wait has returned.
    post(Clock::now(), [done] { done->set(); });
    return done->waitFor(std::chrono::milliseconds(timeoutMs));
}

void Dispatcher::stop()
{
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        if (d->stopping)
            return;
        d->stopping = true;
        d->wake.notify_all();
    }
    if (!d->thread.joinable())
        return;
    // A thread cannot join itself, so a stop from inside a task detaches, and the loop ends once
    // that task returns.
    if (onEngineThread())
        d->thread.detach();
    else
        d->thread.join();
    // Tasks left behind may own objects whose destructors call back into
    // the engine; drop them outside the lock.
    std::map<std::pair<Clock::time_point, uint64_t>, std::function<void()>> left;
    {
        std::lock_guard<std::mutex> lock(d->mutex);
        left.swap(d->tasks);
    }
}

void Channel::post(int delayMs, std::function<void()> task)
{
    // Held through the hand-over, so concurrent posts get sequence numbers in the order of their
    // due times.
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point due = Clock::now() + std::chrono::milliseconds(delayMs < 0 ? 0 : delayMs);
    // After a 100 ms task, a 20 ms one posted at the same moment is also due at 100 ms and runs
    // second.
    if (due < lastDue_)
        due = lastDue_;
    lastDue_ = due;
    Dispatcher::instance().post(due, std::move(task));
}

void swallowNextNotify(bool on)
{
    t_swallowNext = on;
}

bool takeSwallowedNotify()
{
    // Reading clears the flag, so one request drops at most one notify.
    const bool swallow = t_swallowNext;
    t_swallowNext = false;
    return swallow;
}

} // namespace standin
