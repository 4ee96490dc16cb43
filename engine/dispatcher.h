#ifndef STANDIN_DISPATCHER_H
#define STANDIN_DISPATCHER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace standin {

using Clock = std::chrono::steady_clock;

// The engine thread: one thread running tasks in order of due time (tasks
// due at the same time run in the order they were posted). Every listener
// callback of the engine runs here.
class Dispatcher
{
public:
    static Dispatcher &instance();

    void post(Clock::time_point due, std::function<void()> task);
    bool onEngineThread() const;
    // Runs `task` on the engine thread and waits for it (at once if called
    // there, or if the thread has already stopped at exit).
    void runAndWait(std::function<void()> task);
    // Waits until every task due by now has run. False on timeout.
    bool drain(int timeoutMs);
    void stop();

    std::atomic<int> callbacksInFlight{0};
    std::atomic<unsigned long long> callbacksDelivered{0};

private:
    Dispatcher();
    struct Impl;
    Impl *d;
};

// Tasks of one object, kept in the order they were posted even when their
// delays differ: a task never runs before one posted earlier on the channel.
class Channel
{
public:
    void post(int delayMs, std::function<void()> task);

private:
    std::mutex mutex_;
    Clock::time_point lastDue_{};
};

// One listener pointer with the delivery guarantees of the public API: a
// callback runs only on the engine thread; set() waits for a callback that
// is already running (unless set() is called on the engine thread itself)
// and no callback starts to the old listener after it returns.
template <typename Listener>
class ListenerSlot : public std::enable_shared_from_this<ListenerSlot<Listener>>
{
public:
    void set(Listener *listener)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        listener_ = listener;
        if (!Dispatcher::instance().onEngineThread())
            idle_.wait(lock, [this] { return running_ == 0; });
    }

    Listener *get()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return listener_;
    }

    // Engine thread only.
    template <typename F> void deliver(F &&f)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        Listener *l = listener_;
        if (!l)
            return;
        ++running_;
        lock.unlock();
        Dispatcher &disp = Dispatcher::instance();
        ++disp.callbacksInFlight;
        f(l);
        --disp.callbacksInFlight;
        ++disp.callbacksDelivered;
        lock.lock();
        --running_;
        idle_.notify_all();
    }

    // Delivers f to whoever is the listener when its turn comes.
    void notify(int delayMs, std::function<void(Listener *)> f)
    {
        auto self = this->shared_from_this();
        channel.post(delayMs, [self, f] { self->deliver(f); });
    }

    Channel channel;

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    Listener *listener_ = nullptr;
    int running_ = 0;
};

} // namespace standin

#endif
