/*
 * Checks sleeping and cancellation on a clock moved by hand and on the system clock. Sleeps run in
 * spawned jobs while the test thread advances the time or cancels, then joins through value(),
 * which rethrows the CancellationError that ended a sleep.
 */
#include "platform/concurrency/Clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Job.h"

namespace nimbret {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, SleepersWakeWhenTheirTimeComes) {
    ManualClock clock;
    auto start = clock.now();
    std::atomic<int> woken{0};
    auto shortSleep = spawn([&] {
        clock.sleep(30s);
        woken++;
        return clock.now() - start;
    });
    auto longSleep = spawn([&] {
        clock.sleep(120s);
        woken++;
    });
    // Both sleeps must be registered before time moves: a 30s sleep begun after the first advance
    // would end at 59s, not 30s.
    clock.waitForSleepers(2);
    clock.advance(29s);
    EXPECT_EQ(woken.load(), 0);
    clock.advance(1s);
    EXPECT_EQ(shortSleep.value(), 30s);
    EXPECT_EQ(woken.load(), 1);
    longSleep.cancel();
    EXPECT_THROW(longSleep.value(), CancellationError);
    EXPECT_EQ(woken.load(), 1);
}

TEST(Clock, CancelledJobsThrowAtOnceEvenForAPastDeadline) {
    ManualClock manual;
    for (const Clock* clock : {static_cast<const Clock*>(&manual), &systemClock()}) {
        // Holds the job back until cancel() has been called; otherwise the past deadline could let
        // it return normally first.
        std::latch cancelled(1);
        auto job = spawn([&] {
            cancelled.wait();
            clock->sleepUntil(clock->now() - 1s);
        });
        job.cancel();
        cancelled.count_down();
        EXPECT_THROW(job.value(), CancellationError);
    }
}

TEST(SystemClock, SleepsOnTheContinuousClockAndWakesOnCancellation) {
    auto before = ContinuousClock::now();
    systemClock().sleep(20ms);
    EXPECT_GE(ContinuousClock::now() - before, 20ms);

    auto job = spawn([] { systemClock().sleep(std::chrono::hours(24)); });
    job.cancel();
    EXPECT_THROW(job.value(), CancellationError);
}

}  // namespace
}  // namespace nimbret
