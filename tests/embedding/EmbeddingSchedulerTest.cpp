/*
 * Runs jobs against one EmbeddingScheduler to check who gets the model next and that a cancelled
 * or failing request leaves it free. The tests often take the model themselves with acquire, which
 * forces requests to queue, and hand it on with release, while run wraps both around an operation.
 * Jobs start at unpredictable moments, so a test waits for waitingCount or a latch before its next
 * step. Without these waits the expected orders would depend on thread timing.
 */
#include "NimbretCore/embedding/EmbeddingScheduler.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <string>
#include <vector>

#include "NimbretCore/records/SearchTrace.h"
#include "platform/concurrency/Job.h"
#include "support/WaitUntil.h"

namespace nimbret {
namespace {

using Priority = EmbeddingScheduler::Priority;
using namespace std::chrono_literals;

// Queues one request per entry, in the given order, while the model is held, then releases it and returns
// the order in which the requests got the model.
std::vector<std::string> grantOrder(const std::vector<std::pair<std::string, Priority>>& requests) {
    EmbeddingScheduler scheduler;
    scheduler.acquire(Priority::indexing);
    std::mutex mutex;
    std::vector<std::string> order;
    std::vector<Job<void>> jobs;
    for (const auto& [name, priority] : requests) {
        // The name and priority are copied because they end with this loop pass, while the job may
        // run later. What is captured by reference outlives the jobs, which are joined before the
        // function returns.
        jobs.push_back(spawn([&, name, priority] {
            scheduler.run(priority, [&] {
                std::lock_guard lock(mutex);
                order.push_back(name);
            });
        }));
        auto queued = jobs.size();
        // The next request is spawned only once this one is in the queue. Otherwise two jobs could
        // arrive in either order and "the oldest" would mean nothing.
        EXPECT_TRUE(testsupport::waitUntil([&] { return scheduler.waitingCount() == queued; }));
    }
    // One release is enough for the whole queue, since each run passes the model on when its
    // operation ends.
    scheduler.release();
    for (auto& job : jobs) job.value();
    EXPECT_EQ(scheduler.waitingCount(), 0u);
    return order;
}

TEST(EmbeddingScheduler, ReleaseHandsTheModelToInteractiveRequestsFirstThenTheOldest) {
    EXPECT_EQ(grantOrder({{"indexing", Priority::indexing}, {"interactive", Priority::interactive}}),
              (std::vector<std::string>{"interactive", "indexing"}));
    EXPECT_EQ(
        grantOrder({{"i1", Priority::indexing}, {"i2", Priority::indexing}, {"i3", Priority::indexing}}),
        (std::vector<std::string>{"i1", "i2", "i3"}));
    // Arrival order i1, q1, i2, q2 becomes q1, q2, i1, i2: priority decides first, then age within
    // the same priority.
    EXPECT_EQ(grantOrder({{"i1", Priority::indexing},
                          {"q1", Priority::interactive},
                          {"i2", Priority::indexing},
                          {"q2", Priority::interactive}}),
              (std::vector<std::string>{"q1", "q2", "i1", "i2"}));
}

TEST(EmbeddingScheduler, ARequestCancelledWhileWaitingLeavesTheQueueAndThrows) {
    // Time moves only when the test advances it, so the recorded wait can be compared exactly.
    ManualClock clock;
    EmbeddingScheduler scheduler(clock);
    scheduler.acquire(Priority::indexing);
    std::mutex mutex;
    std::vector<std::string> order;
    auto request = [&](std::string name, Priority priority, std::shared_ptr<SearchTrace> trace = nullptr) {
        return spawn([&, name, priority, trace] {
            // Bound inside the job and kept alive across run, so that the scheduler's timings land
            // in this request's trace.
            auto binding = SearchTrace::current.bind(trace);
            scheduler.run(priority, [&] {
                std::lock_guard lock(mutex);
                order.push_back(name);
            });
        });
    };
    auto first = request("first", Priority::indexing);
    ASSERT_TRUE(testsupport::waitUntil([&] { return scheduler.waitingCount() == 1; }));
    auto trace = std::make_shared<SearchTrace>();
    // Interactive, so it would be served before the other two if it were still queued at the
    // release. Its absence from the final order therefore shows that it really left.
    auto cancelled = request("cancelled", Priority::interactive, trace);
    ASSERT_TRUE(testsupport::waitUntil([&] { return scheduler.waitingCount() == 2; }));
    auto last = request("last", Priority::indexing);
    ASSERT_TRUE(testsupport::waitUntil([&] { return scheduler.waitingCount() == 3; }));

    // Must come after the request is queued and before it is cancelled, or the 4 ms would not fall
    // within its wait.
    clock.advance(4ms);
    cancelled.cancel();
    // The test still holds the model here, so the wait ended through the cancellation and not
    // through a grant.
    EXPECT_THROW(cancelled.value(), CancellationError);
    EXPECT_EQ(scheduler.waitingCount(), 2u);
    EXPECT_EQ(trace->timings().embeddingQueueMilliseconds, 4);  // the wait is recorded even so
    EXPECT_EQ(trace->timings().embeddingMilliseconds, 0);

    scheduler.release();  // the holder was not disturbed: it still held the model until now
    first.value();
    last.value();
    EXPECT_EQ(order, (std::vector<std::string>{"first", "last"}));
    EXPECT_EQ(scheduler.waitingCount(), 0u);
}

TEST(EmbeddingScheduler, ACancelledJobNeitherQueuesNorKeepsTheModel) {
    EmbeddingScheduler scheduler;
    std::latch cancelled(1);
    bool ran = false;
    auto early = spawn([&] {
        // Holds the job back until cancel() has been called, so run is entered by a job that is
        // already cancelled. The model is free at that point, so waiting can't be the reason why
        // the operation doesn't run.
        cancelled.wait();
        scheduler.run(Priority::interactive, [&] { ran = true; });
    });
    early.cancel();
    cancelled.count_down();
    EXPECT_THROW(early.value(), CancellationError);
    EXPECT_FALSE(ran);

    // Cancelled while its operation runs: the operation finishes, its result is dropped, the model is freed.
    std::latch inside(1);
    // The first latch tells the test that the operation has the model, the second keeps it there,
    // so the cancellation is sure to fall in between.
    std::latch finish(1);
    auto holder = spawn([&] {
        return scheduler.run(Priority::indexing, [&] {
            inside.count_down();
            finish.wait();
            return 5;
        });
    });
    inside.wait();
    holder.cancel();
    finish.count_down();
    EXPECT_THROW(holder.value(), CancellationError);
    // Would block forever if the cancelled holder had kept the model.
    EXPECT_EQ(scheduler.run(Priority::indexing, [] { return 6; }), 6);  // free again, no wait

    // An error of the operation itself wins over the cancellation, after the release.
    std::latch inside2(1);
    std::latch finish2(1);
    auto failing = spawn([&] {
        scheduler.run(Priority::indexing, [&] {
            inside2.count_down();
            finish2.wait();
            throw std::runtime_error("model stopped");
        });
    });
    inside2.wait();
    failing.cancel();
    finish2.count_down();
    EXPECT_THROW(failing.value(), std::runtime_error);
    EXPECT_EQ(scheduler.run(Priority::interactive, [] { return 7; }), 7);
}

TEST(EmbeddingScheduler, AGrantRacingACancellationGivesTheModelBack) {
    // Many rounds of a handover racing a cancellation: whichever wins, the cancelled job ends with
    // CancellationError or runs, and the model is always free afterwards.
    EmbeddingScheduler scheduler;
    for (int round = 0; round < 200; ++round) {
        scheduler.acquire(Priority::indexing);
        auto waiter = spawn([&] { scheduler.run(Priority::interactive, [] {}); });
        // The waiter has to be queued first, otherwise the release would find nobody to hand the
        // model to and there would be no race.
        ASSERT_TRUE(testsupport::waitUntil([&] { return scheduler.waitingCount() == 1; }));
        // Cancels from a job of its own so that it can overlap with the release below. It refers
        // to waiter, so it is joined before the round ends.
        auto canceller = spawn([&] { waiter.cancel(); });
        scheduler.release();
        canceller.value();
        try {
            waiter.value();
        } catch (const CancellationError&) {
        }
        // Getting this round's number back proves that the operation ran. A grant lost to the
        // cancelled waiter would leave this call hanging.
        EXPECT_EQ(scheduler.run(Priority::indexing, [round] { return round; }), round);
        EXPECT_EQ(scheduler.waitingCount(), 0u);
    }
}

}  // namespace
}  // namespace nimbret
