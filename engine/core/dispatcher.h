#ifndef STANDIN_DISPATCHER_H
#define STANDIN_DISPATCHER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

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

// A test fault that swallows a result: the next notify() made on this
// thread is dropped. Set right before the call site's notify; cleared by
// the next one, or by setting it false.
void swallowNextNotify(bool on);
bool takeSwallowedNotify();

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
        if (listener != listener_)
            announced_.clear();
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
        if (takeSwallowedNotify())
            return;
        auto self = this->shared_from_this();
        channel.post(delayMs, [self, f] { self->deliver(f); });
    }

    // Announces the stream `key` (for example a publication) to the listener
    // of its turn, unless that listener has already heard of it: a stream is
    // announced both when it starts and to each listener that attaches later.
    void announce(int delayMs, const std::string &key, std::function<void(Listener *)> f)
    {
        auto self = this->shared_from_this();
        channel.post(delayMs, [self, key, f] {
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                if (!self->listener_ || !self->announced_.insert(key).second)
                    return;
            }
            self->deliver(f);
        });
    }

    // The stream `key` has ended: told to whoever listens, and announced again
    // if it comes back.
    void retract(int delayMs, const std::string &key, std::function<void(Listener *)> f)
    {
        auto self = this->shared_from_this();
        channel.post(delayMs, [self, key, f] {
            {
                std::lock_guard<std::mutex> lock(self->mutex_);
                self->announced_.erase(key);
            }
            self->deliver(f);
        });
    }

    Channel channel;

private:
    std::set<std::string> announced_; // keys the current listener has heard of
    std::mutex mutex_;
    std::condition_variable idle_;
    Listener *listener_ = nullptr;
    int running_ = 0;
};

} // namespace standin

#endif
