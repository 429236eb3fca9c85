#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/concurrency/ContinuousClock.h"

namespace nimbret {

// The seam between timed code and the continuous clock: it tells the time and sleeps. Production code takes
// a `const Clock&` (default: systemClock()); tests hand in a ManualClock and move time themselves, so a
// 30-second pause passes in microseconds.
class Clock {
  public:
    virtual ~Clock() = default;

    virtual ContinuousClock::time_point now() const = 0;

    // Blocks until now() has reached `deadline`. Wakes when the current job is cancelled and throws
    // CancellationError then; a job that is cancelled already throws at once, even for a past deadline.
    // Safe for concurrent use.
    virtual void sleepUntil(ContinuousClock::time_point deadline) const = 0;

    // sleepUntil(now() + duration).
    void sleep(ContinuousClock::duration duration) const { sleepUntil(now() + duration); }
};

// The real continuous clock (CLOCK_BOOTTIME), which keeps counting while the machine is suspended.
const Clock& systemClock();

// A clock that stands still until advanced. Safe for concurrent use.
class ManualClock final : public Clock {
  public:
    explicit ManualClock(ContinuousClock::time_point start = ContinuousClock::time_point{}) : now_(start) {}

    ContinuousClock::time_point now() const override;
    void sleepUntil(ContinuousClock::time_point deadline) const override;

    // Moves the time forward and wakes the sleepers whose deadline it reaches.
    void advance(ContinuousClock::duration duration);

    // Blocks until at least `count` threads are inside sleepUntil, so a test can advance the time only once
    // the code under test sleeps.
    void waitForSleepers(std::size_t count) const;

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;  // time moved, or a sleeper came or went
    ContinuousClock::time_point now_;              // guarded by mutex_
    mutable std::size_t sleepers_ = 0;             // guarded by mutex_
};

}  // namespace nimbret
