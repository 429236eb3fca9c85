#include "platform/concurrency/Clock.h"

#include <algorithm>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/JobContext.h"

namespace nimbret {

namespace {

class SystemClock final : public Clock {
  public:
    ContinuousClock::time_point now() const override { return ContinuousClock::now(); }

    void sleepUntil(ContinuousClock::time_point deadline) const override {
        auto token = JobContext::current().stopToken;
        std::mutex mutex;
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        for (;;) {
            if (token.stop_requested()) throw CancellationError();
            auto remaining = deadline - ContinuousClock::now();
            if (remaining <= ContinuousClock::duration::zero()) return;
            // Timed waits run on the monotonic clock, which stops while the machine is suspended; waiting in
            // short steps and reading the continuous clock after each one keeps a suspend from stretching the
            // sleep by more than a step.
            wake.wait_for(lock, token,
                          std::min<ContinuousClock::duration>(remaining, std::chrono::seconds(1)),
                          [] { return false; });
        }
    }
};

}  // namespace

const Clock& systemClock() {
    static const SystemClock clock;
    return clock;
}

ContinuousClock::time_point ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::sleepUntil(ContinuousClock::time_point deadline) const {
    auto token = JobContext::current().stopToken;
    std::unique_lock lock(mutex_);
    if (token.stop_requested()) throw CancellationError();
    ++sleepers_;
    changed_.notify_all();
    bool reached = changed_.wait(lock, token, [&] { return now_ >= deadline; });
    --sleepers_;
    changed_.notify_all();
    if (!reached) throw CancellationError();
}

void ManualClock::advance(ContinuousClock::duration duration) {
    std::lock_guard lock(mutex_);
    now_ += duration;
    changed_.notify_all();
}

void ManualClock::waitForSleepers(std::size_t count) const {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return sleepers_ >= count; });
}

}  // namespace nimbret
