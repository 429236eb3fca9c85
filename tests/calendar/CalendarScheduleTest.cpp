/*
 * Fixes which events CalendarSchedule picks for a look at a constant moment, and when it next has
 * one to pick. Both tests run a table of events placed relative to that moment, with a lead of 600
 * seconds and a set of ids already looked at. The window leaves out an event starting right now
 * and takes in one starting exactly the lead away.
 */
#include "NimbretCore/calendar/CalendarSchedule.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

const Date now = Date::sinceReferenceDate(790'000'000);
constexpr double minute = 60;
constexpr double lead = 10 * minute;

// The title is not blank and both flags are false, so a test can take an event out of the schedule
// by changing a single field.
CalendarEvent startingIn(std::string id, double seconds) {
    return CalendarEvent(std::move(id), "Sync", now + seconds, now + seconds + 1800, false, false,
                         {{"Ann", "ann@example.org"}}, "", "");
}

std::vector<std::string> ids(const std::vector<CalendarEvent>& events) {
    std::vector<std::string> found;
    for (const CalendarEvent& event : events) found.push_back(event.id);
    return found;
}

TEST(CalendarSchedule, DueEventsAreThoseInsideTheirLeadWindow) {
    // These three start 60 seconds from now, well inside the lead, so nothing but the changed
    // field can keep them out.
    CalendarEvent allDay = startingIn("all-day", minute);
    allDay.isAllDay = true;
    CalendarEvent declined = startingIn("declined", minute);
    declined.declined = true;
    CalendarEvent untitled = startingIn("untitled", minute);
    untitled.title = "  ";
    struct Case {
        const char* name;
        std::vector<CalendarEvent> events;
        std::set<std::string> looked;
        std::vector<std::string> due;
    };
    const Case cases[] = {
        {"starting now is not due", {startingIn("now", 0)}, {}, {}},
        {"already started", {startingIn("past", -minute)}, {}, {}},
        {"exactly the lead away is due", {startingIn("lead", lead)}, {}, {"lead"}},
        {"further away is not yet", {startingIn("later", lead + 1)}, {}, {}},
        {"not worth looking at", {allDay, declined, untitled}, {}, {}},
        {"by start, ties in their given order",
         {startingIn("b", 5 * minute), startingIn("a", 2 * minute), startingIn("c", 5 * minute)},
         {},
         {"a", "b", "c"}},
        {"looked at already", {startingIn("a", minute), startingIn("b", minute)}, {"a"}, {"b"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ids(CalendarSchedule::due(c.events, lead, now, c.looked)), c.due) << c.name;
}

TEST(CalendarSchedule, NextIsWhenTheEarliestEventBecomesDue) {
    CalendarEvent declined = startingIn("declined", 15 * minute);
    declined.declined = true;
    struct Case {
        const char* name;
        std::vector<CalendarEvent> events;
        std::set<std::string> looked;
        std::optional<Date> next;
    };
    // An event becomes due at its start less the lead: 30 minutes less 10 gives now + 20 minutes.
    // For a start 5 minutes away that moment has passed, and the answer is now, not a time in the
    // past.
    const Case cases[] = {
        {"the earlier of two",
         {startingIn("b", 90 * minute), startingIn("a", 30 * minute)},
         {},
         now + 20 * minute},
        {"one already due", {startingIn("b", 90 * minute), startingIn("a", 5 * minute)}, {}, now},
        {"none taking part",
         {startingIn("now", 0), declined, startingIn("a", 30 * minute)},
         {"a"},
         std::nullopt},
        {"no events", {}, {}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CalendarSchedule::next(c.events, lead, now, c.looked), c.next) << c.name;
}

}  // namespace
}  // namespace nimbret
