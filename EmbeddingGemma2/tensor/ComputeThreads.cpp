#include "EmbeddingGemma2/tensor/ComputeThreads.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <ATen/Parallel.h>

#include "platform/concurrency/ThreadBudget.h"
#include "platform/system/LibraryThreads.h"
#include "platform/system/RunnableThreads.h"

namespace nimbret {

namespace {

// The count of other processes' runnable threads where a test has replaced otherRunnableThreads.
std::atomic<std::optional<int> (*)()> countOthers{nullptr};

// Gives libtorch the budget on first use.
void giveLibraryTheBudget() {
    static std::once_flag process;
    std::call_once(process, [] { at::set_num_threads(ThreadBudget::process().threads()); });
    // libtorch sets a thread's OpenMP count to its own the first time the thread asks for it; asking now
    // keeps that from undoing the team the caller sets next.
    at::get_num_threads();
}

// Gives OpenBLAS `count` threads unless it has them: the passes of a batch spread one per text each set the
// same count, and a product of theirs may be running meanwhile.
void giveBlasThreads(int count) {
    static std::mutex mutex;
    static int current = 0;  // guarded by mutex; 0 before the first pass
    std::lock_guard lock(mutex);
    if (count == current) return;
    setBlasThreads(count);
    current = count;
}

}  // namespace

ThreadPlan ComputeThreads::plan(std::optional<std::int64_t> tokens, std::int64_t texts) {
    PassLoad load{.budget = ThreadBudget::process().threads(),
                  .cpus = ThreadBudget::systemSource().allowedCPUs(),
                  .others = std::nullopt,
                  .tokens = tokens,
                  .texts = texts};
    // A budget of one thread has nothing to share out.
    if (load.budget > 1) {
        const auto count = countOthers.load();
        load.others = count ? count() : otherRunnableThreads(othersLeavingTheBudget(load));
    }
    return planThreads(load);
}

void ComputeThreads::countOtherThreadsWith(std::optional<int> (*count)()) {
    countOthers.store(count);
}

void ComputeThreads::apply(const ThreadPlan& plan) {
    giveLibraryTheBudget();
    ::omp_set_num_threads(std::max(plan.team, 1));
    giveBlasThreads(std::max(plan.blasThreads, 1));
}

void ComputeThreads::apply() {
    apply(plan(std::nullopt));
}

int ComputeThreads::currentTeam() {
    return ::omp_get_max_threads();
}

void ComputeThreads::join(int team) {
    giveLibraryTheBudget();
    ::omp_set_num_threads(std::max(team, 1));
}

}  // namespace nimbret
