#include "EmbeddingGemma2/tensor/ComputeThreads.h"

#include <omp.h>

#include <mutex>

#include <ATen/Parallel.h>

#include "platform/concurrency/ThreadBudget.h"

namespace nimbret {

void ComputeThreads::apply() {
    const int threads = ThreadBudget::process().threads();
    static std::once_flag process;
    std::call_once(process, [threads] { at::set_num_threads(threads); });
    thread_local bool applied = false;
    if (!applied) {
        ::omp_set_num_threads(threads);
        applied = true;
    }
}

}  // namespace nimbret
