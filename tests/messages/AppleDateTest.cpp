/*
 * Checks the conversion between stored message dates and Date in both directions. Reading takes a
 * value as seconds or nanoseconds by its size and gives no date for zero or less; writing gives
 * nanoseconds. The last test joins the two and limits how much a round trip may lose.
 */
#include "messages/AppleDate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace nimbret {
namespace {

constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();
constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();

TEST(AppleDate, StoredValuesCountSecondsOrNanoseconds) {
    EXPECT_FALSE(AppleDate::dateFromChatDB(0));
    EXPECT_FALSE(AppleDate::dateFromChatDB(-5));
    EXPECT_FALSE(AppleDate::dateFromChatDB(int64Min));
    EXPECT_EQ(AppleDate::dateFromChatDB(1), Date::sinceReferenceDate(1));
    // 10^12 is the last value read as seconds, far in the future.
    EXPECT_EQ(AppleDate::dateFromChatDB(1'000'000'000'000), Date::sinceReferenceDate(1e12));
    // One past the threshold is read as nanoseconds: 1,000,000,000,001 / 10^9 is 1000.000000001
    // seconds.
    EXPECT_EQ(AppleDate::dateFromChatDB(1'000'000'000'001), Date::sinceReferenceDate(1000.000000001));
    // 2023-03-08 20:26:40 UTC
    EXPECT_EQ(AppleDate::dateFromChatDB(700'000'000'000'000'000)->unixSeconds(), 1678307200.0);
}

TEST(AppleDate, BoundValuesAreRoundedClampedNanoseconds) {
    // Half a nanosecond rounds away from zero, to 1 or -1. Times more than about 292 years from
    // the reference date don't fit in 64-bit nanoseconds and stop at the nearer limit.
    struct Case {
        double seconds;
        std::int64_t value;
    } cases[] = {
        {1.5, 1'500'000'000},
        {0, 0},
        {0.5e-9, 1},
        {-0.5e-9, -1},
        {AppleDate::distantPast.timeIntervalSinceReferenceDate(), int64Min},
        {300 * 365.25 * 86400, int64Max},
        {-9223372036.854775808, int64Min},
        {std::numeric_limits<double>::infinity(), int64Max},
        {-std::numeric_limits<double>::infinity(), int64Min},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AppleDate::chatDBValue(Date::sinceReferenceDate(c.seconds)), c.value) << c.seconds;
    }
    // NaN has no nearer limit to stop at, so it gets a value of its own, 0.
    EXPECT_EQ(AppleDate::chatDBValue(Date::sinceReferenceDate(std::nan(""))), 0);
}

TEST(AppleDate, DistantPastIsYearOne) {
    // 0001-01-01 00:00:00 UTC in Unix seconds.
    EXPECT_EQ(AppleDate::distantPast.unixSeconds(), -62135596800.0);
}

TEST(AppleDate, NanosecondsSurviveTheRoundTripWithinAMicrosecond) {
    for (std::int64_t value : {std::int64_t{700'000'000'123'456'789}, std::int64_t{1'000'000'000'001},
                               std::int64_t{786'000'000'999'999'999}}) {
        auto date = AppleDate::dateFromChatDB(value);
        ASSERT_TRUE(date);
        // Near 7e8 seconds neighbouring doubles are about 119 ns apart, so the last digits can't
        // survive.
        EXPECT_LT(std::llabs(AppleDate::chatDBValue(*date) - value), 1000) << value;
    }
    // Whole seconds come back exactly.
    EXPECT_EQ(AppleDate::chatDBValue(*AppleDate::dateFromChatDB(700'000'000'000'000'000)),
              700'000'000'000'000'000);
}

}  // namespace
}  // namespace nimbret
