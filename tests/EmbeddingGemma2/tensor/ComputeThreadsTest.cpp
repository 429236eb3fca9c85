#include "EmbeddingGemma2/tensor/ComputeThreads.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <thread>

#include <ATen/Parallel.h>

#include "platform/concurrency/ThreadBudget.h"

namespace nimbret {
namespace {

TEST(ComputeThreadsTest, TheNetworkComputesOnTheProcessBudgetOnEveryThread) {
    const int budget = ThreadBudget::process().threads();
    ComputeThreads::apply();
    EXPECT_EQ(at::get_num_threads(), budget);
    EXPECT_EQ(::omp_get_max_threads(), budget);
    std::thread([&] {
        ComputeThreads::apply();
        EXPECT_EQ(::omp_get_max_threads(), budget);
    }).join();
}

}  // namespace
}  // namespace nimbret
