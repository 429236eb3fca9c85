#pragma once

// The time limit that bounds each piece of indexing work and each photo preparation.
//
//     withTimeLimit(120, [&] { indexItem(item); });   // throws TimeoutError when late
//
// The work and a timer race as two child jobs of the caller. The first to end decides: the work's result or
// error, or TimeoutError from the timer. The other is then cancelled, and the call returns only once both
// have ended, so timed-out work never runs on beside the next piece of work. Work that ignores cancellation
// keeps the call waiting until it ends; its late result or error is dropped.
//
// The limit counts the work's own time: its waits for the embedding model behind other requests
// (ModelWaits) don't count, so a model kept busy by the user's searches doesn't make healthy work late.

#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "NimbretCore/embedding/ModelWaits.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Job.h"

namespace nimbret {

// The error of work that overran its time limit. Its description names the limit in whole seconds
// (truncated toward zero).
class TimeoutError : public std::exception {
  public:
    explicit TimeoutError(double seconds);

    // The limit that was exceeded.
    double seconds() const { return seconds_; }
    const char* what() const noexcept override { return description_.c_str(); }

  private:
    double seconds_;
    std::string description_;
};

namespace detail {

// Which of the two racers ended first. Safe for concurrent use.
class TimeLimitRace {
  public:
    enum Racer { work, timer };

    // Records that `racer` ended; only the first call counts.
    void ended(Racer racer);
    // Blocks until one racer has ended and returns it.
    Racer firstEnded();

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool decided_ = false;  // guarded by mutex_
    Racer first_ = work;    // guarded by mutex_
};

// The sleep of `seconds` (negative and NaN read as 0; very long limits are capped far in the future).
ContinuousClock::duration timeLimitDuration(double seconds);

}  // namespace detail

// Runs `operation` (callable without arguments from another thread) under a limit of `seconds` on `clock`,
// less the time it waits for the model, and returns its result or rethrows its error. Throws
// TimeoutError(seconds) when the limit comes first;
// throws CancellationError when the caller's job is cancelled first (the cancellation reaches both racers).
// The result type must be void or copyable. Both racers run with the caller's priority and task-local values.
template <class Operation>
std::invoke_result_t<std::decay_t<Operation>&> withTimeLimit(double seconds, Operation&& operation,
                                                             const Clock& clock = systemClock()) {
    using Result = std::invoke_result_t<std::decay_t<Operation>&>;
    auto race = std::make_shared<detail::TimeLimitRace>();
    const JobOptions options{.child = true};
    // Each racer reports its end only after its outcome is settled, from a guard that runs on return and
    // throw.
    struct Report {
        std::shared_ptr<detail::TimeLimitRace> race;
        detail::TimeLimitRace::Racer racer;
        ~Report() { race->ended(racer); }
    };
    auto waits = std::make_shared<ModelWaits>(clock);
    Job<Result> work = spawn(
        [race, waits, body = std::forward<Operation>(operation)]() mutable -> Result {
            Report report{race, detail::TimeLimitRace::work};
            auto binding = ModelWaits::current.bind(waits);
            return body();
        },
        options);
    const ContinuousClock::duration limit = detail::timeLimitDuration(seconds);
    Job<void> timer = spawn(
        [race, waits, &clock, limit, seconds] {
            Report report{race, detail::TimeLimitRace::timer};
            const ContinuousClock::time_point start = clock.now();
            // Sleeps for what is left of the limit, as often as the work's waits have moved its end.
            for (;;) {
                const ContinuousClock::duration used = clock.now() - start - waits->waited();
                if (used >= limit) throw TimeoutError(seconds);
                clock.sleep(limit - used);
            }
        },
        options);

    const detail::TimeLimitRace::Racer first = race->firstEnded();
    work.cancel();
    timer.cancel();
    work.wait();
    timer.wait();
    if (first == detail::TimeLimitRace::work) return work.value();
    timer.value();  // always throws: TimeoutError, or CancellationError when the caller was cancelled
    throw TimeoutError(seconds);
}

}  // namespace nimbret
