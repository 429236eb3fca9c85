/*
 * Converts chat database times both ways: reading tells seconds from nanoseconds by magnitude,
 * writing yields nanoseconds.
 */
#include "messages/AppleDate.h"

#include <cmath>
#include <limits>

namespace nimbret::AppleDate {

std::optional<Date> dateFromChatDB(std::int64_t value) {
    if (value <= 0) return std::nullopt;
    // So 700'000'000 and 700'000'000'000'000'000 both give 700,000,000 seconds.
    if (value > 1'000'000'000'000) return Date::sinceReferenceDate(static_cast<double>(value) / 1e9);
    return Date::sinceReferenceDate(static_cast<double>(value));
}

std::int64_t chatDBValue(Date date) {
    const double nanoseconds = std::round(date.timeIntervalSinceReferenceDate() * 1e9);
    // Must precede the range checks: not-a-number fails both comparisons and would reach the cast,
    // which is undefined for it.
    if (std::isnan(nanoseconds)) return 0;
    // 2^63 is exactly representable; every double strictly between -2^63 and 2^63 converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    if (nanoseconds <= -limit) return std::numeric_limits<std::int64_t>::min();
    if (nanoseconds >= limit) return std::numeric_limits<std::int64_t>::max();
    return static_cast<std::int64_t>(nanoseconds);
}

}  // namespace nimbret::AppleDate
