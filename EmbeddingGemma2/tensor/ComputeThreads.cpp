#include "EmbeddingGemma2/tensor/ComputeThreads.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <ATen/Parallel.h>

#include "platform/concurrency/ComputePool.h"
#include "platform/concurrency/ThreadBudget.h"
#include "platform/system/LibraryThreads.h"
#include "platform/system/RunnableThreads.h"

namespace nimbret {

namespace {

// Whether the calling thread runs a pass of spread(), on itself alone.
thread_local bool alone = false;

// The count of other processes' runnable threads where a test has replaced otherRunnableThreads.
std::atomic<std::optional<int> (*)()> countOthers{nullptr};

// The threads of a budget of `threads` that other programs leave free now (freeThreads).
int threadsLeftFree(int threads) {
    if (threads <= 1) return threads;
    const auto count = countOthers.load();
    const std::optional<int> others = count ? count() : otherRunnableThreads();
    return ComputeThreads::freeThreads(threads, ThreadBudget::systemSource().allowedCPUs(), others);
}

// Gives libtorch the budget on first use; returns the budget.
int budgetForLibrary() {
    const int threads = ThreadBudget::process().threads();
    static std::once_flag process;
    std::call_once(process, [threads] { at::set_num_threads(threads); });
    // libtorch sets a thread's OpenMP count to its own the first time the thread asks for it; asking now
    // keeps that from undoing the team the caller sets next.
    at::get_num_threads();
    return threads;
}

// Gives libtorch the budget on first use, makes `team` (as far as the CPUs are free; 1 within a pass of
// spread()) the calling thread's OpenMP thread count, and gives OpenBLAS the free threads of the budget
// again after a spread. The network's own products run on the team; OpenBLAS computes only the products
// of tensor-library steps that take no other route.
void applyTeam(int team) {
    const int threads = budgetForLibrary();
    if (alone) {
        ::omp_set_num_threads(1);
        return;
    }
    const int free = threadsLeftFree(threads);
    ::omp_set_num_threads(std::clamp(team, 1, free));
    setBlasThreads(free);
}

}  // namespace

int ComputeThreads::freeThreads(int budget, int cpus, std::optional<int> others) {
    if (budget <= 1 || !others) return std::max(budget, 1);
    const int usable = cpus > 0 ? cpus : budget;
    return std::clamp(std::min(budget, usable - *others), 1, budget);
}

bool ComputeThreads::spreadsBatch(int budget, int free) {
    return budget > 1 && 2 * free < budget;
}

bool ComputeThreads::spreadsBatchNow() {
    const int budget = ThreadBudget::process().threads();
    return spreadsBatch(budget, threadsLeftFree(budget));
}

void ComputeThreads::countOtherThreadsWith(std::optional<int> (*count)()) {
    countOthers.store(count);
}

int ComputeThreads::threadsFor(std::int64_t tokens, int budget) {
    const std::int64_t wanted = (std::max<std::int64_t>(tokens, 1) + kTokensPerThread - 1) / kTokensPerThread;
    return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, std::max(budget, 1)));
}

void ComputeThreads::apply() {
    applyTeam(ThreadBudget::process().threads());
}

void ComputeThreads::apply(std::int64_t tokens) {
    applyTeam(threadsFor(tokens, ThreadBudget::process().threads()));
}

int ComputeThreads::currentTeam() {
    return ::omp_get_max_threads();
}

void ComputeThreads::join(int team) {
    budgetForLibrary();
    ::omp_set_num_threads(std::max(team, 1));
}

void ComputeThreads::spread(std::size_t count, const std::function<void(std::size_t)>& pass) {
    // Once for all the passes, which run at the same time; the next pass of a team sets its own.
    setBlasThreads(1);
    ComputePool::shared().parallelFor(count, [&pass](std::size_t i) {
        struct Alone {
            Alone() { alone = true; }
            ~Alone() { alone = false; }
        } onItsOwn;
        pass(i);
    });
}

}  // namespace nimbret
