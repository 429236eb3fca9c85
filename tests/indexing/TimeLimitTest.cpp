#include "NimbretCore/indexing/TimeLimit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>

#include "NimbretCore/embedding/ModelWaits.h"
#include "platform/concurrency/CancellationError.h"
#include "support/WaitUntil.h"

namespace nimbret {
namespace {

using namespace std::chrono_literals;

TEST(TimeoutError, DescribesTheWholeSeconds) {
    struct Case {
        double seconds;
        const char* text;
    };
    for (const Case& c : {Case{120, "Timed out after 120s"}, Case{2.9, "Timed out after 2s"},
                          Case{0.5, "Timed out after 0s"}, Case{1e6, "Timed out after 1000000s"}}) {
        const TimeoutError error(c.seconds);
        EXPECT_STREQ(error.what(), c.text);
        EXPECT_EQ(error.seconds(), c.seconds);
    }
}

// A manual clock that counts the sleeps in progress and those begun.
class CountingClock final : public Clock {
  public:
    ContinuousClock::time_point now() const override { return manual.now(); }
    void sleepUntil(ContinuousClock::time_point deadline) const override {
        ++begun;
        ++sleeping;
        struct Leave {
            std::atomic<int>& count;
            ~Leave() { --count; }
        } leave{sleeping};
        manual.sleepUntil(deadline);
    }

    ManualClock manual;
    mutable std::atomic<int> sleeping{0};
    mutable std::atomic<int> begun{0};
};

TEST(TimeLimit, WorkThatEndsFirstGivesItsResultAndStopsTheSleep) {
    CountingClock clock;
    // The work waits until the timer sleeps, then ends: the result comes back with no time passing.
    const int result = withTimeLimit(
        120,
        [&] {
            clock.manual.waitForSleepers(1);
            return 42;
        },
        clock);
    EXPECT_EQ(result, 42);
    // The sleeping racer was cancelled and had ended before the call returned.
    EXPECT_EQ(clock.sleeping.load(), 0);

    withTimeLimit(
        120, [] {}, clock);  // a void operation
    EXPECT_EQ(clock.sleeping.load(), 0);
}

TEST(TimeLimit, WorkThatOverrunsIsCancelledAndAwaited) {
    ManualClock clock;
    std::atomic<bool> workStopped{false};
    auto caller = spawn([&] {
        return withTimeLimit(
            120,
            [&] {
                try {
                    clock.sleep(200s);
                } catch (const CancellationError&) {
                    workStopped = true;
                    throw;
                }
                return 1;
            },
            clock);
    });
    clock.waitForSleepers(2);
    clock.advance(120s);
    try {
        caller.value();
        FAIL() << "no timeout";
    } catch (const TimeoutError& error) {
        EXPECT_STREQ(error.what(), "Timed out after 120s");
        EXPECT_EQ(error.seconds(), 120);
    }
    EXPECT_TRUE(workStopped);
}

// The limit counts the work's own time: a wait for the model (ModelWait) moves its end by as much.
TEST(TimeLimit, TheWorksWaitsForTheModelDontCount) {
    CountingClock clock;
    auto caller = spawn([&] {
        return withTimeLimit(
            120,
            [&] {
                clock.manual.waitForSleepers(1);
                {
                    ModelWait wait;
                    clock.manual.advance(300s);
                }
                // The timer woke where the limit would have ended without the wait: it sleeps again.
                EXPECT_TRUE(testsupport::waitUntil([&] { return clock.begun.load() == 2 || isCancelled(); }));
                EXPECT_FALSE(isCancelled());
                clock.manual.advance(100s);  // 100 s of its own
                clock.sleep(1000s);          // and then more than the 20 s left
                return 1;
            },
            clock);
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return clock.sleeping.load() == 2 || caller.isFinished(); }));
    EXPECT_FALSE(caller.isFinished());
    clock.manual.advance(20s);
    EXPECT_THROW(caller.value(), TimeoutError);
}

TEST(TimeLimit, WorkThatIgnoresCancellationKeepsTheCallWaitingAndLosesItsResult) {
    ManualClock clock;
    std::latch release(1);
    std::atomic<bool> workCancelled{false};
    std::atomic<bool> workLooked{false};
    std::atomic<bool> workEnded{false};
    auto caller = spawn([&] {
        return withTimeLimit(
            10,
            [&] {
                // Sees the cancellation that the timeout sends, and carries on regardless.
                workCancelled = static_cast<bool>(testsupport::waitUntil([] { return isCancelled(); }));
                workLooked = true;
                release.wait();
                workEnded = true;
                return std::string("late");
            },
            clock);
    });
    clock.waitForSleepers(1);
    clock.advance(10s);
    EXPECT_TRUE(testsupport::waitUntil([&] { return workLooked.load(); }));
    EXPECT_TRUE(workCancelled);
    EXPECT_FALSE(caller.isFinished());
    release.count_down();
    EXPECT_THROW(caller.value(), TimeoutError);
    EXPECT_TRUE(workEnded);
}

TEST(TimeLimit, TheWorksOwnErrorIsTheOneThrown) {
    ManualClock clock;
    EXPECT_THROW(withTimeLimit(
                     120, []() -> int { throw std::runtime_error("unreadable"); }, clock),
                 std::runtime_error);
    // Even a cancellation error of the work's own passes through as it is.
    EXPECT_THROW(withTimeLimit(
                     120, [] { throw CancellationError(); }, clock),
                 CancellationError);
}

TEST(TimeLimit, CancellingTheCallerCancelsBothRacers) {
    ManualClock clock;
    std::atomic<bool> workCancelled{false};
    auto caller = spawn([&] {
        withTimeLimit(
            120,
            [&] {
                try {
                    clock.sleep(1000s);
                } catch (const CancellationError&) {
                    workCancelled = true;
                    throw;
                }
            },
            clock);
    });
    clock.waitForSleepers(2);
    caller.cancel();
    EXPECT_THROW(caller.value(), CancellationError);
    EXPECT_TRUE(workCancelled);
}

TEST(TimeLimit, AZeroOrNegativeLimitTimesOutAtOnce) {
    ManualClock clock;
    for (double limit : {0.0, -5.0}) {
        EXPECT_THROW(withTimeLimit(
                         limit,
                         [&] {
                             clock.sleep(1s);  // cancelled when the limit wins
                         },
                         clock),
                     TimeoutError);
    }
}

}  // namespace
}  // namespace nimbret
