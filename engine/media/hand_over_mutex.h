#ifndef STANDIN_MEDIA_HAND_OVER_MUTEX_H
#define STANDIN_MEDIA_HAND_OVER_MUTEX_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>

namespace standin {

// The drawing thread's lock. A pass that overruns its frame (a huge
// capture, a loaded machine) starts the next at once, and a plain mutex
// would then let the drawing thread take it again before a caller waiting
// for it (the console's thread, asking to stop a stream) ever gets it. So
// between passes the thread lets in whoever is waiting.
class HandOverMutex
{
public:
    void lock()
    {
        waiting_.fetch_add(1);
        mutex_.lock();
        waiting_.fetch_sub(1);
        acquired_.fetch_add(1);
    }
    void unlock() { mutex_.unlock(); }
    // Held by the caller, and held again on return. True if another thread
    // had the lock meanwhile, so what it changed is yet to be seen.
    bool handOver()
    {
        if (waiting_.load() == 0)
            return false;
        const uint64_t seen = acquired_.load();
        mutex_.unlock();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
        while (acquired_.load() == seen && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        lock();
        return true;
    }

private:
    std::mutex mutex_;
    std::atomic<int> waiting_{0};
    std::atomic<uint64_t> acquired_{0};
};

} // namespace standin

#endif
