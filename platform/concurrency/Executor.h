#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/concurrency/JobContext.h"
#include "platform/concurrency/ThreadClass.h"
#include "platform/concurrency/ThreadScheduling.h"

namespace nimbret {

// The shared pool that runs jobs. It is elastic: a job that finds no idle thread gets a new one (up to
// `maxThreads`), so jobs that block (waiting for the model, for I/O, for another job) never starve the jobs
// behind them; a thread left idle for `idleTimeout` ends. Only when `maxThreads` threads are busy do jobs
// wait, and then the highest priority goes first, in submission order within a priority.
// Priorities order the queue only. How the operating system runs the threads is the executor's class: each
// thread enters it as it starts, so the process keeps one executor per class (`shared`). A new thread takes
// over the scheduling of the thread that starts it, and a thread that has become nicer can't become less
// nice again, so the threads are started by a starter thread of the executor's own, never by whoever submits:
// a normal job queued from a background thread still runs at the normal priority. The starter is a child
// of the thread that makes the executor, which must therefore run at the process's own priority. Safe for
// concurrent use.
class Executor {
  public:
    struct Options {
        std::size_t maxThreads = 512;
        std::chrono::milliseconds idleTimeout{10'000};
        // The class its threads enter as they start (enterThreadClass), through `scheduling`: the
        // operating system's when null.
        ThreadClass threadClass = ThreadClass::normal;
        const ThreadScheduling* scheduling = nullptr;
    };

    Executor();
    // Starts the starter thread.
    explicit Executor(Options options);
    // Runs the work still queued, then ends every thread. Requires: no job blocks forever, and the executor
    // is not destroyed by one of its own jobs.
    ~Executor();
    Executor(const Executor&) = delete;
    Executor& operator=(const Executor&) = delete;

    // The process-wide executor of `threadClass`. Never destroyed, so a job still blocked at exit does not
    // hold the exit up. Both are made by the first call, before any of their threads exists.
    static Executor& shared(ThreadClass threadClass = ThreadClass::normal);

    ThreadClass threadClass() const { return options_.threadClass; }

    // Queues `work` to run on one of the threads. `work` must not throw: an escaping exception ends the
    // process. It runs with the empty job context (see `spawn` in Job.h for jobs that carry one).
    void submit(JobPriority priority, std::function<void()> work);

    // Threads alive now, busy or idle.
    std::size_t threadCount() const;

  private:
    void work();
    void startThreads();
    static std::size_t level(JobPriority priority);
    bool hasQueued() const;
    std::function<void()> popHighest();

    const Options options_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;                             // work queued, or stopping
    std::condition_variable exited_;                           // a thread ended
    std::condition_variable startWanted_;                      // a thread to start, or stopping
    std::array<std::deque<std::function<void()>>, 4> queues_;  // guarded by mutex_: by level, highest first
    std::size_t queued_ = 0;                                   // guarded by mutex_
    std::size_t idle_ = 0;                                     // guarded by mutex_: threads waiting for work
    std::size_t starting_ = 0;  // guarded by mutex_: threads asked of the starter
    bool stopping_ = false;     // guarded by mutex_
    std::unordered_map<std::thread::id, std::thread> threads_;  // guarded by mutex_: alive
    std::vector<std::thread> retired_;                          // guarded by mutex_: ended, not yet joined
    std::thread starter_;                                       // starts every other thread
};

}  // namespace nimbret
