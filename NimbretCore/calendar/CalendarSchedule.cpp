/*
 * Both functions pass events through takesPart and compare the same start minus lead with now, so
 * for equal arguments next answers now exactly when due finds something. Neither records a lookup:
 * until the caller adds an event's id to `looked`, a due event is returned again on later calls up
 * to its start.
 */
#include "NimbretCore/calendar/CalendarSchedule.h"

#include <algorithm>

namespace nimbret {

namespace {

bool takesPart(const CalendarEvent& event, Date now, const std::set<std::string>& looked) {
    return event.isWorthLooking() && !looked.contains(event.id) && event.start > now;
}

}  // namespace

std::vector<CalendarEvent> CalendarSchedule::due(const std::vector<CalendarEvent>& events, double lead,
                                                 Date now, const std::set<std::string>& looked) {
    std::vector<CalendarEvent> due;
    for (const CalendarEvent& event : events) {
        if (takesPart(event, now, looked) && event.start - lead <= now) due.push_back(event);
    }
    std::stable_sort(due.begin(), due.end(),
                     [](const CalendarEvent& a, const CalendarEvent& b) { return a.start < b.start; });
    return due;
}

std::optional<Date> CalendarSchedule::next(const std::vector<CalendarEvent>& events, double lead, Date now,
                                           const std::set<std::string>& looked) {
    std::optional<Date> next;
    for (const CalendarEvent& event : events) {
        if (!takesPart(event, now, looked)) continue;
        // With a lead of 600, an event 700 seconds away gives now + 100; one 500 seconds away
        // became due 100 seconds ago and is raised to now.
        const Date dueAt = std::max(event.start - lead, now);
        if (!next || dueAt < *next) next = dueAt;
    }
    return next;
}

}  // namespace nimbret
