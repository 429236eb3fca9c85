/*
 * Checks two parsers against fixed texts and the live counts against threads started here. The
 * live counts can only be bounded, since other threads come and go while the test runs.
 */
#include "platform/system/RunnableThreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace nimbret {
namespace {

TEST(RunnableThreads, TheMachinesCountIsTheFourthFieldsFirstNumber) {
    // A missing number or field, a sign and a number too large for int give no count, not 0, which
    // is a valid answer as in "0/1".
    const std::pair<std::string, std::optional<int>> cases[] = {
        {"0.52 0.58 0.59 3/412 12345\n", 3},
        {"16.00 13.71 9.28 18/201 1848", 18},
        {"0.00 0.00 0.00 0/1 1", 0},
        {"0.52 0.58 0.59 /412 12345", std::nullopt},
        {"0.52 0.58 0.59 3", std::nullopt},
        {"0.52 0.58 0.59 -3/412 1", std::nullopt},
        {"0.52 0.58 3/412", std::nullopt},
        {"0.52 0.58 0.59 99999999999/412 1", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, count] : cases) EXPECT_EQ(runnableThreadsIn(text), count) << text;
}

TEST(RunnableThreads, AThreadIsRunnableByTheStateAfterItsName) {
    // A name may itself hold parentheses, so the last ")" ends it: in "7 (a) R (b) S 1 7" the
    // first would give R, the last gives S.
    const std::pair<std::string, bool> cases[] = {
        {"1550 (exe) R 1 1550 1 0 -1", true},
        {"1550 (exe) S 1 1550 1 0 -1", false},
        {"7 (a) R (b) S 1 7", false},  // the name "a) R (b"
        {"7 (x) y) R 1", true},
        {"7 (x", false},
        {"", false},
    };
    for (const auto& [text, runnable] : cases) EXPECT_EQ(isRunnableIn(text), runnable) << text;
}

TEST(RunnableThreads, TheCountIsReadable) {
    EXPECT_TRUE(otherRunnableThreads(0).has_value());
    // Where any count up to `enough` will do, it is at most that.
    EXPECT_LE(otherRunnableThreads(1 << 20).value_or(-1), 1 << 20);
}

// Threads of this process that spin are its own runnable ones, those that began since the last count too.
TEST(RunnableThreads, TheProcessCountsItsOwnThreadsAsTheyComeAndGo) {
    // The second round starts new threads after the first ones were joined, so threads known from
    // an earlier count don't suffice.
    for (int round = 0; round < 2; ++round) {
        std::atomic<bool> stop{false};
        std::atomic<int> started{0};
        std::vector<std::thread> spinning;
        for (int i = 0; i < 3; ++i) {
            spinning.emplace_back([&] {
                ++started;
                while (!stop) {
                }
            });
        }
        while (started < 3) std::this_thread::yield();
        // Three spinning threads and the counting one make 4.
        EXPECT_GE(ownRunnableThreads().value_or(0), 4) << "round " << round;
        stop = true;
        for (auto& thread : spinning) thread.join();
    }
}

}  // namespace
}  // namespace nimbret
