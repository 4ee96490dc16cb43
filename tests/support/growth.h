#ifndef GROWTH_H
#define GROWTH_H

#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace enginetest {

// A counter's growth over the newest `seconds` of polling: samples are
// taken as the condition is polled, never by sleeping.
class Growth
{
public:
    explicit Growth(std::function<double()> value) : value_(std::move(value)) {}
    // The growth over the newest window of at least `seconds`, or -1 while
    // there is not that much history.
    double grew(double seconds)
    {
        const auto now = std::chrono::steady_clock::now();
        samples_.emplace_back(now, value_());
        for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
            if (std::chrono::duration<double>(now - it->first).count() >= seconds)
                return samples_.back().second - it->second;
        }
        return -1;
    }

private:
    std::function<double()> value_;
    std::vector<std::pair<std::chrono::steady_clock::time_point, double>> samples_;
};

} // namespace enginetest

#endif
