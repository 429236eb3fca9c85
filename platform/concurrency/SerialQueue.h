#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <type_traits>

#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Executor.h"

namespace nimbret {

// A queue that runs its work one piece at a time, in the order it was queued, on the Executor's threads (no
// thread of its own). Work runs at the queue's priority, in a job context of its own that nothing cancels and
// that holds no task-local values, so the jobs it spawns inherit that priority and the thread class it gives
// (Job.h). Safe for concurrent use.
class SerialQueue {
  public:
    explicit SerialQueue(std::string label, JobPriority priority = JobPriority::utility,
                         Executor& executor = Executor::shared(), const Clock& clock = systemClock());
    // Drops delayed work whose time has not come, then waits for the queued and running work to end.
    // Requires: not called from this queue's own work.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const std::string& label() const { return label_; }
    // The clock that times asyncAfter.
    const Clock& clock() const { return clock_; }

    // Queues `work` and returns at once. Work must not throw: an escaping exception ends the process.
    void async(std::function<void()> work);

    // Queues `work` once `delay` has passed on the queue's clock; it then runs behind what is queued by then.
    void asyncAfter(ContinuousClock::duration delay, std::function<void()> work);

    // Queues `work`, waits until it has run, and returns its result or rethrows its exception.
    // Throws std::logic_error when called from this queue's own work (which would wait for itself forever).
    template <class F>
    std::invoke_result_t<F&> sync(F&& work) {
        if (isCurrent()) throw std::logic_error("sync called from the work of queue " + label_);
        std::packaged_task<std::invoke_result_t<F&>()> task(std::forward<F>(work));
        auto result = task.get_future();
        async([&task] { task(); });
        return result.get();
    }

    // Whether the calling thread is running this queue's work.
    bool isCurrent() const;

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable idle;            // nothing queued, running or pending
        std::deque<std::function<void()>> work;  // guarded by mutex
        bool draining = false;                   // guarded by mutex: a drain job is submitted or running
        std::size_t timers = 0;                  // guarded by mutex: delayed work not yet queued
    };
    static void drain(const std::shared_ptr<State>& state, JobPriority priority);

    const std::string label_;
    const JobPriority priority_;
    Executor& executor_;
    const Clock& clock_;
    std::stop_source timers_;  // stopped when the queue ends, to drop delayed work
    std::shared_ptr<State> state_;
};

}  // namespace nimbret
