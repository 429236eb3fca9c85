#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "NimbretCore/calendar/CalendarEvent.h"

namespace nimbret {

// Which calendar events are due for a lookup, and when the next one will be. An event takes part when it is
// worth looking at, not among the events already looked at (by identifier) and starts strictly after now; it
// is due once now has reached `lead` seconds before its start. Pure functions of their arguments.
struct CalendarSchedule {
    // The events due now, by start (events of one start in their given order).
    static std::vector<CalendarEvent> due(const std::vector<CalendarEvent>& events, double lead, Date now,
                                          const std::set<std::string>& looked);

    // When the next event becomes due: now for an event already due, nothing when no event takes part.
    static std::optional<Date> next(const std::vector<CalendarEvent>& events, double lead, Date now,
                                    const std::set<std::string>& looked);
};

}  // namespace nimbret
