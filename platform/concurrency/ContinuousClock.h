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

// Milliseconds between two instants, as a double: the whole seconds times 1000 plus the rest of a second in
// milliseconds, so the sub-millisecond digits of a long span are not lost to the double's precision.
inline double millisecondsBetween(ContinuousClock::time_point from, ContinuousClock::time_point to) {
    const auto elapsed = to - from;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    return static_cast<double>(seconds.count()) * 1000.0 +
           static_cast<double>((elapsed - seconds).count()) / 1e6;
}

}  // namespace nimbret
