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

// A pass of a few tokens wakes no more threads than its work keeps busy; a long one takes the whole budget.
TEST(ComputeThreadsTest, APassComputesOnOneThreadPerThirtyTwoTokensUpToTheBudget) {
    struct Case {
        std::int64_t tokens;
        int budget;
        int threads;
    };
    const Case cases[] = {{0, 8, 1},   {1, 8, 1},    {16, 8, 1},   {32, 8, 1}, {33, 8, 2},     {160, 8, 5},
                          {256, 8, 8}, {4096, 8, 8}, {4096, 1, 1}, {48, 1, 1}, {4096, 64, 64}, {100, 0, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(ComputeThreads::threadsFor(c.tokens, c.budget), c.threads)
            << c.tokens << " tokens, budget " << c.budget;
    }
}

}  // namespace
}  // namespace nimbret
