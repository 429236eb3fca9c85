#include "NimbretCore/store/JournalStats.h"

#include <algorithm>

namespace nimbret {

double JournalStats::usefulPerDay() const {
    return static_cast<double>(useful) / static_cast<double>(std::max<std::int64_t>(days, 1));
}

namespace json {

Json Coder<JournalStats>::encode(const JournalStats& value) {
    Json object = Json::object();
    put(object, "days", value.days);
    put(object, "pulls", value.pulls);
    put(object, "ambient", value.ambient);
    put(object, "shadow", value.shadow);
    put(object, "useful", value.useful);
    put(object, "dismissed", value.dismissed);
    put(object, "ignored", value.ignored);
    put(object, "pullPrecisionAt1", value.pullPrecisionAt1);
    put(object, "pullPrecisionAt3", value.pullPrecisionAt3);
    put(object, "shadowPrecision", value.shadowPrecision);
    put(object, "ambientPrecision", value.ambientPrecision);
    put(object, "calendar", value.calendar);
    put(object, "calendarPrecision", value.calendarPrecision);
    return object;
}

JournalStats Coder<JournalStats>::decode(const Json& value) {
    JournalStats stats;
    stats.days = required<std::int64_t>(value, "days");
    stats.pulls = required<std::int64_t>(value, "pulls");
    stats.ambient = required<std::int64_t>(value, "ambient");
    stats.shadow = required<std::int64_t>(value, "shadow");
    stats.useful = required<std::int64_t>(value, "useful");
    stats.dismissed = required<std::int64_t>(value, "dismissed");
    stats.ignored = required<std::int64_t>(value, "ignored");
    stats.pullPrecisionAt1 = optional<double>(value, "pullPrecisionAt1");
    stats.pullPrecisionAt3 = optional<double>(value, "pullPrecisionAt3");
    stats.shadowPrecision = optional<double>(value, "shadowPrecision");
    stats.ambientPrecision = optional<double>(value, "ambientPrecision");
    stats.calendar = required<std::int64_t>(value, "calendar");
    stats.calendarPrecision = optional<double>(value, "calendarPrecision");
    return stats;
}

}  // namespace json

}  // namespace nimbret
