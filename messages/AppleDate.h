#pragma once

#include <cstdint>
#include <optional>

#include "platform/foundation/Date.h"

// The time encoding of the chat database: signed 64-bit counts from 2001-01-01 00:00:00 UTC, in seconds or,
// in the same columns, in nanoseconds.
namespace nimbret::AppleDate {

// 0001-01-01 00:00:00 UTC, long before any message: the date of a message that has no usable one.
inline constexpr Date distantPast = nimbret::distantPast;

// The time point of a stored value: nothing for 0 or below; a value above 10^12 counts nanoseconds, any
// other positive value seconds.
std::optional<Date> dateFromChatDB(std::int64_t value);

// The value to bind when comparing with stored times: nanoseconds since 2001-01-01, rounded half away from
// zero and clamped to the signed 64-bit range (the distant past gives the smallest value). Not-a-number
// gives 0.
std::int64_t chatDBValue(Date date);

}  // namespace nimbret::AppleDate
