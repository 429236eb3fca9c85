#include "EmbeddingGemma2/tensor/ComputeThreads.h"

#include <omp.h>

#include <algorithm>
#include <mutex>

#include <ATen/Parallel.h>

#include "platform/concurrency/ThreadBudget.h"

namespace nimbret {

namespace {

// Gives libtorch the budget on first use, and makes `team` the calling thread's OpenMP thread count.
void applyTeam(int team) {
    const int threads = ThreadBudget::process().threads();
    static std::once_flag process;
    std::call_once(process, [threads] { at::set_num_threads(threads); });
    // libtorch sets a thread's OpenMP count to its own the first time the thread asks for it; asking now
    // keeps that from undoing the team set below.
    at::get_num_threads();
    ::omp_set_num_threads(std::clamp(team, 1, threads));
}

}  // namespace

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

}  // namespace nimbret
