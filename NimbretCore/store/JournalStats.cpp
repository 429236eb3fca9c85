/*
 * Computes one rate from the journal's counts and maps the whole struct to and from JSON. Both
 * directions walk the same table of key and member pairs, so they can't disagree on a key.
 */
#include "NimbretCore/store/JournalStats.h"

#include "platform/json/Fields.h"

#include <algorithm>

namespace nimbret {

double JournalStats::usefulPerDay() const {
    // The divisor is at least 1, so a window of 0 days doesn't divide by zero: 6 useful over 0
    // days gives 6.0, over 4 days 1.5.
    return static_cast<double>(useful) / static_cast<double>(std::max<std::int64_t>(days, 1));
}

namespace json {

constexpr auto journalStatsFields = std::tuple{
    json::field("days", &JournalStats::days),
    json::field("pulls", &JournalStats::pulls),
    json::field("ambient", &JournalStats::ambient),
    json::field("shadow", &JournalStats::shadow),
    json::field("useful", &JournalStats::useful),
    json::field("dismissed", &JournalStats::dismissed),
    json::field("ignored", &JournalStats::ignored),
    json::field("pullPrecisionAt1", &JournalStats::pullPrecisionAt1),
    json::field("pullPrecisionAt3", &JournalStats::pullPrecisionAt3),
    json::field("shadowPrecision", &JournalStats::shadowPrecision),
    json::field("ambientPrecision", &JournalStats::ambientPrecision),
    json::field("calendar", &JournalStats::calendar),
    json::field("calendarPrecision", &JournalStats::calendarPrecision),
};

Json Coder<JournalStats>::encode(const JournalStats& value) {
    return encodeFields(value, journalStatsFields);
}

JournalStats Coder<JournalStats>::decode(const Json& value) {
    return decodeFields<JournalStats>(value, journalStatsFields);
}

}  // namespace json

}  // namespace nimbret
