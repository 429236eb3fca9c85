#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/concurrency/ThreadBudget.h"
#include "platform/concurrency/ThreadClass.h"
#include "platform/concurrency/ThreadScheduling.h"

namespace nimbret {

// A fixed set of worker threads for CPU-parallel loops (the vector search's row chunks). Unlike the task
// executor it never grows: a loop's iterations are spread over the workers and the calling thread, which
// takes part, so a loop never waits for a free thread. Safe for concurrent use: loops from several callers
// share the workers. The workers are of one class (ThreadClass.h): they enter it as they start.
class ComputePool {
  public:
    // `workers` workers besides the callers (none: the callers run every iteration themselves), of
    // `threadClass` through `scheduling`, which must outlive the pool.
    explicit ComputePool(std::size_t workers, ThreadClass threadClass = ThreadClass::normal,
                         const ThreadScheduling& scheduling = ThreadScheduling::system());
    // One less worker than the budget's threads, since a loop's caller computes too.
    explicit ComputePool(const ThreadBudget& budget, ThreadClass threadClass = ThreadClass::normal);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    // The process-wide pool of the calling thread's class, sized by the process's thread budget, so that
    // background work is helped by background workers only. The background pool starts with the first
    // background loop.
    static ComputePool& shared();

    // Runs body(i) for every i in [0, count) and returns when all have finished. Iterations may run in any
    // order and concurrently. If an iteration throws, the remaining unstarted ones are skipped and the first
    // exception is rethrown here.
    void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

    std::size_t workerCount() const { return workers_.size(); }

  private:
    struct Loop;
    void work(ThreadClass threadClass, const ThreadScheduling& scheduling);
    static void runIterations(Loop& loop);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Loop*> loops_;  // guarded by mutex_: loops with iterations left to hand out
    bool stopping_ = false;     // guarded by mutex_
    std::vector<std::thread> workers_;
};

}  // namespace nimbret
