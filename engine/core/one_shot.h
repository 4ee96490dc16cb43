#ifndef STANDIN_ONE_SHOT_H
#define STANDIN_ONE_SHOT_H

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace standin {

// Something that happens once, waited for on other threads. Whatever the
// setter wrote before set() is seen by a waiter once its wait returns true.
// Share it (std::make_shared) when the waiter may give up first, so that a
// late set() still finds it alive.
class OneShot
{
public:
    void set()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        done_ = true;
        cond_.notify_all();
    }

    bool isSet() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return done_;
    }

    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cond_.wait(lock, [this] { return done_; });
    }

    // False if it had not happened by the end of `timeout`.
    template <typename Rep, typename Period>
    bool waitFor(std::chrono::duration<Rep, Period> timeout)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cond_.wait_for(lock, timeout, [this] { return done_; });
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    bool done_ = false;
};

} // namespace standin

#endif
