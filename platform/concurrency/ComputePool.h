#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/concurrency/ThreadBudget.h"

namespace nimbret {

// A fixed set of worker threads for CPU-parallel loops (the vector search's row chunks). Unlike the task
// executor it never grows: a loop's iterations are spread over the workers and the calling thread, which
// takes part, so a loop never waits for a free thread. Safe for concurrent use: loops from several callers
// share the workers.
class ComputePool {
public:
    // `workers` workers besides the callers (none: the callers run every iteration themselves).
    explicit ComputePool(std::size_t workers);
    // One less worker than the budget's threads, since a loop's caller computes too.
    explicit ComputePool(const ThreadBudget& budget);
    ~ComputePool();
    ComputePool(const ComputePool&) = delete;
    ComputePool& operator=(const ComputePool&) = delete;

    // The process-wide pool, sized by the process's thread budget.
    static ComputePool& shared();

    // Runs body(i) for every i in [0, count) and returns when all have finished. Iterations may run in any
    // order and concurrently. If an iteration throws, the remaining unstarted ones are skipped and the first
    // exception is rethrown here.
    void parallelFor(std::size_t count, const std::function<void(std::size_t)>& body);

    std::size_t workerCount() const { return workers_.size(); }

private:
    struct Loop;
    void work();
    static void runIterations(Loop& loop);

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<Loop*> loops_;  // guarded by mutex_: loops with iterations left to hand out
    bool stopping_ = false;     // guarded by mutex_
    std::vector<std::thread> workers_;
};

}  // namespace nimbret
