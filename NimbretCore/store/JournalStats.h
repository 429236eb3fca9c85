#pragma once

#include <cstdint>
#include <optional>

#include "platform/json/Json.h"

namespace nimbret {

// The journal's counts and precisions over a window of days. A precision is absent when nothing could be
// judged; a present 0 means that everything judged failed.
struct JournalStats {
    std::int64_t days = 0;  // the window asked for, unchanged
    std::int64_t pulls = 0;
    std::int64_t ambient = 0;
    std::int64_t shadow = 0;
    std::int64_t useful = 0;     // outcomes opened, previewed, dragged, revealed, copied, copiedLine
    std::int64_t dismissed = 0;  // outcomes dismissed, muted, blocked
    std::int64_t ignored = 0;
    std::optional<double> pullPrecisionAt1;   // judged pulls with a useful outcome at position 0
    std::optional<double> pullPrecisionAt3;   // judged pulls with a useful outcome at any position
    std::optional<double> shadowPrecision;    // judged shadow lists whose first item proved useful
    std::optional<double> ambientPrecision;   // judged ambient lists with a useful outcome
    std::int64_t calendar = 0;                // lists for calendar-event snapshots, any mode
    std::optional<double> calendarPrecision;  // judged ambient calendar lists with a useful outcome

    // `useful` per day, with a window below one day counted as one.
    double usefulPerDay() const;

    bool operator==(const JournalStats&) const = default;
};

namespace json {
// The integer keys always written and required; the precisions written when present, optional on decoding.
template <>
struct Coder<JournalStats> {
    static Json encode(const JournalStats& value);
    static JournalStats decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
