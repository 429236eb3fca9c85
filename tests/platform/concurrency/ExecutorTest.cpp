/*
 * Checks how the executor grows, orders, shrinks and drains its threads and queue. Latches shared
 * between the test thread and the submitted jobs force each situation, so that the outcome doesn't
 * depend on how fast threads happen to start.
 */
#include "platform/concurrency/Executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "support/WaitUntil.h"

namespace nimbret {
namespace {

TEST(Executor, BlockingJobsGetThreadsOfTheirOwn) {
    // Every job waits until all of them are running: this finishes only if the executor grows to 32 threads.
    Executor executor;
    constexpr int jobs = 32;
    std::latch allRunning(jobs);
    std::latch done(jobs);
    for (int i = 0; i < jobs; ++i) {
        executor.submit(JobPriority::medium, [&] {
            allRunning.arrive_and_wait();
            done.count_down();
        });
    }
    done.wait();
    EXPECT_GE(executor.threadCount(), std::size_t(jobs));
}

TEST(Executor, WaitingJobsRunByPriorityThenInOrder) {
    // With a single thread, jobs cannot overtake each other by running in parallel, so the
    // recorded order is the order of the queue.
    Executor executor(Executor::Options{1, std::chrono::milliseconds(10'000)});
    std::latch gate(1);
    std::latch blocked(1);
    executor.submit(JobPriority::medium, [&] {
        blocked.count_down();
        gate.wait();
    });
    // The only thread must be held by the blocker before anything else is queued; otherwise an
    // early job could run before the rest are there to compete.
    blocked.wait();
    std::mutex mutex;
    std::vector<std::string> order;
    std::latch done(5);
    auto record = [&](std::string name) {
        // The name is copied because the parameter is gone once record returns; the shared state
        // is captured by reference and outlives the jobs through done.wait().
        return [&, name] {
            std::lock_guard lock(mutex);
            order.push_back(name);
            done.count_down();
        };
    };
    executor.submit(JobPriority::background, record("background"));
    executor.submit(JobPriority::utility, record("utility"));
    executor.submit(JobPriority::userInitiated, record("user 1"));
    executor.submit(JobPriority::medium, record("medium"));
    executor.submit(JobPriority::userInitiated, record("user 2"));
    gate.count_down();
    done.wait();
    EXPECT_EQ(order, (std::vector<std::string>{"user 1", "user 2", "medium", "utility", "background"}));
}

TEST(Executor, IdleThreadsEndAndNewWorkStartsOneAgain) {
    Executor executor(Executor::Options{8, std::chrono::milliseconds(1)});
    std::latch ran(1);
    executor.submit(JobPriority::medium, [&] { ran.count_down(); });
    ran.wait();
    // The thread ends by itself some time after its 1 ms of idling, so the count is polled instead
    // of read once.
    EXPECT_TRUE(testsupport::waitUntil([&] { return executor.threadCount() == 0; }));
    std::latch again(1);
    executor.submit(JobPriority::medium, [&] { again.count_down(); });
    again.wait();
}

TEST(Executor, DestructionRunsTheWorkStillQueued) {
    // Declared outside the block, so it outlives the executor, whose destructor must finish all 50
    // jobs before the count is read.
    std::atomic<int> ran{0};
    {
        Executor executor(Executor::Options{1, std::chrono::milliseconds(10'000)});
        for (int i = 0; i < 50; ++i) executor.submit(JobPriority::utility, [&] { ran++; });
    }
    EXPECT_EQ(ran.load(), 50);
}

}  // namespace
}  // namespace nimbret
