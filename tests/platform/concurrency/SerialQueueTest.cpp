/*
 * Checks that a serial queue runs its work one piece at a time in the order queued, hands results
 * and exceptions back through sync, and carries its priority into the jobs its work spawns. The
 * delay tests replace real time with a ManualClock that the test moves with advance. They wait for
 * the sleeper to be registered before going on, so that the advance acts on a delay that has
 * already begun.
 */
#include "platform/concurrency/SerialQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <utility>
#include <vector>

#include "platform/concurrency/Job.h"

namespace nimbret {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsOnePieceAtATimeInQueueOrder) {
    SerialQueue queue("test.order");
    std::vector<int> order;  // touched only by the queue's work
    std::atomic<int> running{0};
    std::atomic<int> mostAtOnce{0};
    for (int i = 0; i < 200; ++i) {
        queue.async([&, i] {
            int now = ++running;
            mostAtOnce = std::max(mostAtOnce.load(), now);
            order.push_back(i);
            --running;
        });
    }
    // This empty piece takes its turn behind the 200 above, so all of them have run once it
    // returns. The checks below need that, as do the locals the pieces hold by reference.
    queue.sync([] {});
    EXPECT_EQ(mostAtOnce.load(), 1);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
}

TEST(SerialQueue, SyncReturnsOrRethrowsAndKnowsItsQueue) {
    SerialQueue queue("test.sync");
    SerialQueue other("test.other");
    EXPECT_FALSE(queue.isCurrent());
    EXPECT_EQ(queue.sync([&] { return queue.isCurrent() && !other.isCurrent() ? 42 : 0; }), 42);
    EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("inside"); }), std::runtime_error);
    // A piece that waits for its own queue would wait for itself, so the inner sync throws, and
    // the outer one rethrows that here.
    EXPECT_THROW(queue.sync([&] { queue.sync([] {}); }), std::logic_error);
    // Nested work on another queue still knows where it runs.
    EXPECT_TRUE(
        queue.sync([&] { return other.sync([&] { return other.isCurrent() && !queue.isCurrent(); }); }));
}

TEST(SerialQueue, WorkRunsAtTheQueuesPriorityAndWhatItSpawnsInheritsIt) {
    SerialQueue queue("test.priority", JobPriority::utility);
    const auto [priority, spawned] = queue.sync([] {
        auto child = spawn([] { return std::pair{JobContext::current().priority, currentThreadClass()}; });
        return std::pair{JobContext::current().priority, child.value()};
    });
    EXPECT_EQ(priority, JobPriority::utility);
    EXPECT_EQ(spawned.first, JobPriority::utility);
    EXPECT_EQ(spawned.second, ThreadClass::background);
    EXPECT_EQ(JobContext::current().priority, JobPriority::userInitiated);
}

TEST(SerialQueue, DelayedWorkRunsWhenItsTimeComes) {
    ManualClock clock;
    SerialQueue queue("test.after", JobPriority::utility, Executor::shared(), clock);
    std::latch ran(1);
    std::atomic<bool> early{false};
    queue.asyncAfter(5s, [&] { ran.count_down(); });
    clock.waitForSleepers(1);
    // The latch reaches zero only in the delayed work, so try_wait would give true here if that
    // work had run before the clock moved.
    queue.sync([&] { early = ran.try_wait(); });
    EXPECT_FALSE(early);
    clock.advance(5s);
    ran.wait();
}

TEST(SerialQueue, EndingTheQueueDropsDelayedWorkNotYetDue) {
    ManualClock clock;
    std::atomic<bool> ran{false};
    {
        SerialQueue queue("test.drop", JobPriority::utility, Executor::shared(), clock);
        queue.asyncAfter(1h, [&] { ran = true; });
        clock.waitForSleepers(1);
    }
    // Goes past the one hour deadline after the queue has ended. The flag is declared outside the
    // block so that it can still be read here.
    clock.advance(2h);
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace nimbret
