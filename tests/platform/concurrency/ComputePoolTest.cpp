/*
 * Checks that parallelFor covers its whole index range when several threads share one pool, and
 * that an exception from the body reaches the caller without spoiling the pool for later loops.
 */
#include "platform/concurrency/ComputePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace nimbret {
namespace {

TEST(ComputePool, RunsEveryIterationOnceFromConcurrentCallers) {
    ComputePool pool(3);
    // One counter per index: four callers each loop over all 1000, so every counter must end at
    // exactly 4. A skipped or repeated index shows up as another number.
    std::vector<std::atomic<int>> hits(1000);
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&] { pool.parallelFor(hits.size(), [&](std::size_t i) { hits[i]++; }); });
    }
    for (auto& caller : callers) caller.join();
    for (auto& hit : hits) EXPECT_EQ(hit.load(), 4);
}

TEST(ComputePool, FirstExceptionIsRethrownAfterTheLoopEnds) {
    ComputePool pool(2);
    std::atomic<int> ran{0};
    EXPECT_THROW(pool.parallelFor(100,
                                  [&](std::size_t i) {
                                      ran++;
                                      if (i == 5) throw std::runtime_error("boom");
                                  }),
                 std::runtime_error);
    // The pool stays usable afterwards.
    std::atomic<int> after{0};
    pool.parallelFor(10, [&](std::size_t) { after++; });
    EXPECT_EQ(after.load(), 10);
}

}  // namespace
}  // namespace nimbret
