/*
 * Spreads a loop's iterations over waiting workers and the calling thread, which all draw indices
 * from one atomic counter. The caller publishes its loop in a shared list, works on it, withdraws
 * it, and leaves only when no worker is inside. The pool's mutex guards the list and the helper
 * counts; a second mutex in each loop guards its progress and first error.
 */
#include "platform/concurrency/ComputePool.h"

#include <algorithm>
#include <atomic>

namespace nimbret {

// Lives on the stack of parallelFor, so no worker may touch it once `helpers` is back at 0 and the
// pool's mutex is released.
struct ComputePool::Loop {
    std::size_t count;
    const std::function<void(std::size_t)>* body;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable done;
    std::size_t finished = 0;  // guarded by mutex: iterations ended or skipped
    std::size_t helpers = 0;   // guarded by the pool's mutex_: workers inside this loop
    std::exception_ptr error;  // guarded by mutex
};

ComputePool::ComputePool(std::size_t workers, ThreadClass threadClass, const ThreadScheduling& scheduling) {
    workers_.reserve(workers);
    for (std::size_t i = 0; i < workers; ++i)
        workers_.emplace_back([this, threadClass, &scheduling] { work(threadClass, scheduling); });
}

ComputePool::ComputePool(const ThreadBudget& budget, ThreadClass threadClass)
    : ComputePool(static_cast<std::size_t>(budget.threads() - 1), threadClass) {}

ComputePool::~ComputePool() {
    {
        // Set under the lock, so that a worker about to wait cannot miss the change and sleep
        // through the wake-up.
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& worker : workers_) worker.join();
}

ComputePool& ComputePool::shared() {
    if (currentThreadClass() == ThreadClass::background) {
        static ComputePool background(ThreadBudget::process(), ThreadClass::background);
        return background;
    }
    static ComputePool normal(ThreadBudget::process());
    return normal;
}

void ComputePool::runIterations(Loop& loop) {
    std::size_t ran = 0;
    for (std::size_t i; (i = loop.next.fetch_add(1)) < loop.count; ++ran) {
        // A skipped iteration still adds to `ran`, as does one that threw. Otherwise `finished`
        // would never reach `count` and the caller would wait forever.
        if (loop.failed.load(std::memory_order_relaxed)) continue;
        try {
            (*loop.body)(i);
        } catch (...) {
            std::lock_guard lock(loop.mutex);
            if (!loop.error) loop.error = std::current_exception();
            loop.failed = true;
        }
    }
    if (ran == 0) return;
    std::lock_guard lock(loop.mutex);
    loop.finished += ran;
    if (loop.finished == loop.count) loop.done.notify_all();
}

void ComputePool::parallelFor(std::size_t count, const std::function<void(std::size_t)>& body) {
    if (count == 0) return;
    Loop loop;
    loop.count = count;
    loop.body = &body;
    if (count > 1) {
        std::lock_guard lock(mutex_);
        loops_.push_back(&loop);
    }
    // Idle workers and callers waiting for their helpers share this condition variable, so waking
    // just one thread could pick the wrong one.
    wake_.notify_all();
    runIterations(loop);
    {
        // Withdraw the loop so no worker enters it again, then wait for the workers inside it.
        std::unique_lock lock(mutex_);
        loops_.erase(std::remove(loops_.begin(), loops_.end(), &loop), loops_.end());
        wake_.wait(lock, [&] { return loop.helpers == 0; });
    }
    std::unique_lock lock(loop.mutex);
    loop.done.wait(lock, [&] { return loop.finished == loop.count; });
    if (loop.error) std::rethrow_exception(loop.error);
}

void ComputePool::work(ThreadClass threadClass, const ThreadScheduling& scheduling) {
    enterThreadClass(threadClass, scheduling);
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || !loops_.empty(); });
        if (stopping_) return;
        Loop* loop = loops_.front();
        if (loop->next.load() >= loop->count) {
            // Nothing left to hand out: retire it so idle workers stop spinning on it.
            loops_.erase(loops_.begin());
            continue;
        }
        // Counted before the lock is released: the loop is still listed here, so its caller has
        // yet to withdraw it and will then see this worker and wait.
        ++loop->helpers;
        lock.unlock();
        runIterations(*loop);
        lock.lock();
        --loop->helpers;
        if (loop->helpers == 0) wake_.notify_all();
    }
}

}  // namespace nimbret
