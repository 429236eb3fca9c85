#pragma once

#include <time.h>

#include <chrono>

namespace nimbret {

// A monotonic clock that keeps counting while the machine sleeps (CLOCK_BOOTTIME), for pauses and
// durations that must include suspended time.
struct ContinuousClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<ContinuousClock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        timespec now{};
        clock_gettime(CLOCK_BOOTTIME, &now);
        return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
    }
};

// Milliseconds between two instants, as a double.
inline double millisecondsBetween(ContinuousClock::time_point from, ContinuousClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace nimbret
