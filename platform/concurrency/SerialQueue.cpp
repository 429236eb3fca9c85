/*
 * Keeps work in order by having at most one drain job at a time: async submits a drain only when
 * none is pending, and drain clears that flag once the deque is empty. Delayed work waits in its
 * own executor job and then goes through async like any other. The jobs share State by shared_ptr,
 * so a drain can finish unlocking after the destructor's wait has ended.
 */
#include "platform/concurrency/SerialQueue.h"

#include "platform/concurrency/CancellationError.h"

namespace nimbret {

namespace {
thread_local const void* currentQueue = nullptr;
}

SerialQueue::SerialQueue(std::string label, JobPriority priority, Executor& executor, const Clock& clock)
    : label_(std::move(label)),
      priority_(priority),
      executor_(executor),
      clock_(clock),
      state_(std::make_shared<State>()) {}

SerialQueue::~SerialQueue() {
    // Wakes the sleeping timers first; otherwise work delayed by a minute would hold the wait
    // below for that minute.
    timers_.request_stop();
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->work.empty() && !state_->draining && state_->timers == 0; });
}

bool SerialQueue::isCurrent() const {
    return currentQueue == state_.get();
}

void SerialQueue::async(std::function<void()> work) {
    std::lock_guard lock(state_->mutex);
    state_->work.push_back(std::move(work));
    if (state_->draining) return;
    state_->draining = true;
    executor_.submit(priority_, [state = state_, priority = priority_] { drain(state, priority); });
}

void SerialQueue::drain(const std::shared_ptr<State>& state, JobPriority priority) {
    const JobContextScope scope(JobContext{{}, priority, nullptr});
    currentQueue = state.get();
    std::unique_lock lock(state->mutex);
    while (!state->work.empty()) {
        auto work = std::move(state->work.front());
        state->work.pop_front();
        // Runs unlocked because the work may call async on this queue, which takes the same mutex.
        lock.unlock();
        work();
        // Destroys the captures before relocking, as their destructors may also queue work here.
        work = nullptr;
        lock.lock();
    }
    state->draining = false;
    currentQueue = nullptr;
    state->idle.notify_all();
}

void SerialQueue::asyncAfter(ContinuousClock::duration delay, std::function<void()> work) {
    auto deadline = clock_.now() + delay;
    {
        std::lock_guard lock(state_->mutex);
        ++state_->timers;
    }
    // The wait occupies an executor thread (the executor grows for it) and wakes when the queue ends.
    executor_.submit(priority_, [this, state = state_, deadline, work = std::move(work),
                                 token = timers_.get_token()]() mutable {
        bool due = true;
        {
            JobContextScope scope(JobContext{token, priority_, nullptr});
            try {
                clock_.sleepUntil(deadline);
            } catch (const CancellationError&) {
                due = false;
            }
        }
        // Queues before the count drops: the destructor waits on the count, which keeps `this`
        // valid during the call.
        if (due) async(std::move(work));
        work = nullptr;
        // From here on only `state` is touched: the queue may be gone once the count reaches zero.
        std::lock_guard lock(state->mutex);
        --state->timers;
        state->idle.notify_all();
    });
}

}  // namespace nimbret
