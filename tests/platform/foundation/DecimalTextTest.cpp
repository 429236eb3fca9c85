/*
 * Checks decimalText in two ways: a table pins the exact text of chosen doubles, and a bulk run
 * parses the text of 20,000 finite values back and compares them bit for bit. The table fixes the
 * shape of the text, while the bulk run shows that no digit needed to recover the value is lost.
 */
#include "platform/foundation/DecimalText.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

namespace nimbret {
namespace {

TEST(DecimalText, ShortestPositionalFormWithAPoint) {
    struct Case {
        double value;
        const char* text;
    };
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the literal itself rounds to
    // the even neighbour ending in 992 and that is the text expected.
    for (const auto& c : {Case{0.0, "0.0"}, Case{-0.0, "-0.0"}, Case{1.5, "1.5"}, Case{12.0, "12.0"},
                          Case{5'000'000.0, "5000000.0"}, Case{0.1, "0.1"}, Case{1e-5, "0.00001"},
                          Case{1e16, "10000000000000000.0"}, Case{1'734'000'000.25, "1734000000.25"},
                          Case{-2.5e-3, "-0.0025"}, Case{9007199254740993.0, "9007199254740992.0"},
                          Case{std::numeric_limits<double>::infinity(), "inf"},
                          Case{-std::numeric_limits<double>::infinity(), "-inf"},
                          Case{std::numeric_limits<double>::quiet_NaN(), "nan"}}) {
        EXPECT_EQ(decimalText(c.value), c.text) << c.text;
    }
}

TEST(DecimalText, EveryFiniteValueReadsBack) {
    std::mt19937_64 random(7);
    std::vector<double> values{std::numeric_limits<double>::max(), std::numeric_limits<double>::lowest(),
                               std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min()};
    // Random bit patterns reach very small and very large exponents alike. Patterns that are
    // infinite or NaN are dropped, so the loop counts kept values, not draws.
    while (values.size() < 20'000) {
        const double value = std::bit_cast<double>(random());
        if (std::isfinite(value)) values.push_back(value);
    }
    for (double value : values) {
        const std::string text = decimalText(value);
        double back = 0;
        const auto parsed = std::from_chars(text.data(), text.data() + text.size(), back);
        ASSERT_EQ(parsed.ptr, text.data() + text.size()) << text;
        // Comparing bits tells -0.0 from 0.0, which == would not.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(value)) << text;
        ASSERT_NE(text.find('.'), std::string::npos) << text;
        ASSERT_NE(text.back(), '.') << text;
    }
}

}  // namespace
}  // namespace nimbret
