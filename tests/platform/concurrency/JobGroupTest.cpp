/*
 * Checks that a group ties the lifetime of its jobs to its own: close() cancels them, waits up to
 * the given bound and reports whether all finished. Jobs enter by spawn or, when started
 * elsewhere, by adopt, and both paths are tested before and after closing.
 */
#include "platform/concurrency/JobGroup.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/JobContext.h"

namespace nimbret {
namespace {

using namespace std::chrono_literals;

TEST(JobGroup, CloseCancelsSpawnedAndAdoptedJobsAndWaitsForThem) {
    JobGroup group;
    ManualClock clock;
    std::atomic<int> stopped{0};
    auto sleeper = [&] {
        try {
            clock.sleep(24h);
        } catch (const CancellationError&) {
            ++stopped;
            // Rethrowing lets the job itself end as cancelled, which the value() check below
            // relies on.
            throw;
        }
    };
    auto spawned = group.spawn(sleeper);
    auto adopted = spawn(sleeper);
    group.adopt(adopted);
    clock.waitForSleepers(2);

    EXPECT_TRUE(group.close(10s));
    EXPECT_TRUE(spawned.isFinished());
    EXPECT_TRUE(adopted.isFinished());
    EXPECT_EQ(stopped, 2);
    EXPECT_THROW(spawned.value(), CancellationError);
}

TEST(JobGroup, AClosedGroupRunsNothingNewAndCancelsWhatItIsGiven) {
    JobGroup group;
    EXPECT_TRUE(group.close(1s));
    EXPECT_TRUE(group.isClosed());

    bool ran = false;
    auto refused = group.spawn([&] {
        ran = true;
        return 1;
    });
    EXPECT_THROW(refused.value(), CancellationError);
    EXPECT_FALSE(ran);

    ManualClock clock;
    auto elsewhere = spawn([&] { clock.sleep(24h); });
    group.adopt(elsewhere);
    // Nobody advances this clock, so value() can return only because the closed group cancelled
    // the job on adoption.
    EXPECT_THROW(elsewhere.value(), CancellationError);
}

TEST(JobGroup, TheWaitEndsAtItsBoundWhenAJobIgnoresItsCancellation) {
    JobGroup group;
    std::latch release(1);
    // A latch wait doesn't notice cancellation, so this job outlasts the 20ms bound and close()
    // gives false.
    auto stubborn = group.spawn([&] { release.wait(); });
    EXPECT_FALSE(group.close(20ms));
    EXPECT_FALSE(stubborn.isFinished());
    release.count_down();
    // Closing again waits for what still runs.
    EXPECT_TRUE(group.close(10s));
}

TEST(JobGroup, AJobMaySpawnIntoItsOwnGroup) {
    JobGroup group;
    // The outer job blocks on the inner one, so the group must accept and run new work while one
    // of its jobs is still running.
    auto outer = group.spawn([&] { return group.spawn([] { return 7; }).value(); });
    EXPECT_EQ(outer.value(), 7);
    EXPECT_TRUE(group.close(1s));
}

}  // namespace
}  // namespace nimbret
