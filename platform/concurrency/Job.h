#pragma once

// Jobs: work on the Executor with a handle that any number of holders may join or cancel.
//
//     Job<int> job = spawn([] { checkCancellation(); return 42; });
//     job.cancel();          // asks it to stop: isCancelled() turns true inside, sleeps wake
//     int v = job.value();   // waits; rethrows the job's error (CancellationError when it stopped so)
//
// Cancellation is cooperative: a job ends early only where it checks (checkCancellation, Clock sleeps,
// the embedding scheduler's waits), and a job that ignores it runs to its end.
//
// A job runs on a thread of its class (ThreadClass.h), which its priority gives: user-initiated work runs on
// normal threads, work at any lower priority on background threads, and background work spawns background
// work; only runInThreadClass (and tests) name a class of their own.

#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/concurrency/Executor.h"
#include "platform/concurrency/JobContext.h"
#include "platform/concurrency/ThreadClass.h"
#include "platform/concurrency/ThreadScheduling.h"

namespace nimbret {

struct JobOptions {
    // The new job's priority; by default the spawning job's.
    std::optional<JobPriority> priority{};
    // The class of the threads it runs on; by default jobThreadClass of its priority and the spawning
    // thread's class.
    std::optional<ThreadClass> threadClass{};
    // A child job is cancelled with the spawning job as well as through its own handle.
    bool child = false;
    // Where it runs; by default Executor::shared of its class. An executor given here sets the class.
    Executor* executor = nullptr;
};

// The class of a job at `priority` spawned from a thread of class `spawning`, when its options name none:
// normal for user-initiated work, which someone waits for, spawned from a normal thread; background for
// every lower priority (medium, utility and background: work that nobody waits for) and for whatever
// background work starts.
inline ThreadClass jobThreadClass(JobPriority priority, ThreadClass spawning) {
    const bool waitedFor = priority == JobPriority::userInitiated;
    return spawning == ThreadClass::normal && waitedFor ? ThreadClass::normal : ThreadClass::background;
}

namespace detail {

struct RequestStop {
    std::stop_source source;
    void operator()() const { source.request_stop(); }
};

template <class T>
struct JobState {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    std::stop_source stop;
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;                                          // guarded by mutex
    std::optional<Stored> result;                               // guarded by mutex; set once when it returned
    std::exception_ptr error;                                   // guarded by mutex; set once when it threw
    std::optional<std::stop_callback<RequestStop>> parentLink;  // set before the job runs, reset when it ends

    void end(std::optional<Stored> value, std::exception_ptr failure) {
        parentLink.reset();
        std::lock_guard lock(mutex);
        result = std::move(value);
        error = std::move(failure);
        done = true;
        finished.notify_all();
    }
};

}  // namespace detail

// A shared handle to one job. Copies refer to the same job; the job runs on whether or not a handle is kept.
// T must be void or copyable (every joiner gets its own copy). Safe for concurrent use.
template <class T>
class Job {
  public:
    Job() = default;

    // Whether this handle refers to a job.
    explicit operator bool() const { return state_ != nullptr; }

    // Blocks until the job has ended, then returns its result or rethrows its error. Waiting does not
    // depend on the caller's own cancellation.
    T value() const {
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [&] { return state_->done; });
        if (state_->error) std::rethrow_exception(state_->error);
        if constexpr (!std::is_void_v<T>) return *state_->result;
    }

    // Blocks until the job has ended, without looking at its outcome.
    void wait() const {
        std::unique_lock lock(state_->mutex);
        state_->finished.wait(lock, [&] { return state_->done; });
    }

    // Blocks until the job has ended or `deadline` has passed, whichever comes first; returns whether it
    // ended. Like wait(), it does not look at the outcome nor depend on the caller's cancellation.
    template <class Clock, class Duration>
    bool waitUntil(std::chrono::time_point<Clock, Duration> deadline) const {
        std::unique_lock lock(state_->mutex);
        return state_->finished.wait_until(lock, deadline, [&] { return state_->done; });
    }

    // Asks the job to stop. Returns at once; does nothing once it has ended.
    void cancel() const { state_->stop.request_stop(); }

    bool isCancelled() const { return state_->stop.stop_requested(); }

    bool isFinished() const {
        std::lock_guard lock(state_->mutex);
        return state_->done;
    }

    friend bool operator==(const Job& a, const Job& b) { return a.state_ == b.state_; }

  private:
    template <class F>
    friend auto spawn(F&& body, JobOptions options);
    explicit Job(std::shared_ptr<detail::JobState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::JobState<T>> state_;
};

// Starts `body` as a new job and returns its handle. The job sees the spawning thread's task-local values and
// (unless `options` say otherwise) its priority, and has a cancellation of its own.
template <class F>
auto spawn(F&& body, JobOptions options = {}) {
    using T = std::invoke_result_t<std::decay_t<F>&>;
    using State = detail::JobState<T>;
    const JobContext& parent = JobContext::current();
    auto state = std::make_shared<State>();
    JobContext context{state->stop.get_token(), options.priority.value_or(parent.priority), parent.locals};
    if (options.child && parent.stopToken.stop_possible()) {
        state->parentLink.emplace(parent.stopToken, detail::RequestStop{state->stop});
    }
    Executor& executor = options.executor ? *options.executor
                                          : Executor::shared(options.threadClass.value_or(
                                                jobThreadClass(context.priority, currentThreadClass())));
    using Body = std::decay_t<F>;
    executor.submit(context.priority, [state, context = std::move(context),
                                       body = std::optional<Body>(std::forward<F>(body))]() mutable {
        std::optional<typename State::Stored> result;
        std::exception_ptr failure;
        {
            JobContextScope scope(context);
            try {
                if constexpr (std::is_void_v<T>) {
                    (*body)();
                    result.emplace();
                } else {
                    result.emplace((*body)());
                }
            } catch (...) {
                failure = std::current_exception();
            }
        }
        // What the job captured and carried is released before anyone sees it ended.
        body.reset();
        context = JobContext{};
        state->end(std::move(result), std::move(failure));
    });
    return Job<T>(std::move(state));
}

// Runs `body` on a thread of `threadClass` and returns its result or rethrows its error: on the calling
// thread when it is of that class, otherwise in a child job of that class (with the caller's priority,
// task-local values and cancellation) that the call waits for.
template <class F>
auto runInThreadClass(ThreadClass threadClass, F&& body) {
    if (currentThreadClass() == threadClass) return body();
    return spawn(std::forward<F>(body), JobOptions{.threadClass = threadClass, .child = true}).value();
}

}  // namespace nimbret
