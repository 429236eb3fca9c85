/*
 * Checks how calendar attendees turn into recipient text and back, how free text loses its
 * meeting-joining details, and how both results decide whether an event is worth looking at and
 * what its snapshot contains. The early tests pin the attendee and cleaning rules on their own
 * through tables of input and expected output. The later ones build whole events with a shared
 * helper and rely on those same rules, so a change to cleaning can fail them too.
 */
#include "NimbretCore/calendar/CalendarEvent.h"

#include <gtest/gtest.h>

#include "platform/files/Paths.h"

namespace nimbret {
namespace {

using Attendee = CalendarEvent::Attendee;

// A fixed instant instead of the clock, so start, end and capture times are the same on each run.
const Date now = Date::sinceReferenceDate(790'000'000);

CalendarEvent event(std::vector<Attendee> attendees, std::string notes = "", std::string location = "") {
    // The constructor takes the location before the notes, the reverse of this helper's
    // parameters. Both are strings, so a swap would still compile.
    return CalendarEvent("E1", "Budget review", now + 3600, now + 7200, false, false, std::move(attendees),
                         std::move(location), std::move(notes));
}

TEST(CalendarAttendee, EntersASnapshotAsOneRecipientText) {
    struct Case {
        Attendee attendee;
        std::optional<std::string> recipient;
    };
    const Case cases[] = {
        {{"Ann Lee", "ann@example.org"}, "Ann Lee <ann@example.org>"},
        {{" Ann Lee\t", " ann@example.org "}, "Ann Lee <ann@example.org>"},
        {{"ANN@Example.org", "ann@example.ORG"}, "ann@example.ORG"},
        {{"Ann", std::nullopt}, "Ann"},
        {{"", "ann@example.org"}, "ann@example.org"},
        {{" ", "\t"}, std::nullopt},
        {{std::nullopt, std::nullopt}, std::nullopt},
    };
    for (const Case& c : cases) {
        // The name may be absent, so the failure label falls back to a dash.
        EXPECT_EQ(c.attendee.recipient(), c.recipient) << c.attendee.name.value_or("-");
    }
}

TEST(CalendarAttendee, IsReadFromARecipientText) {
    struct Case {
        const char* recipient;
        Attendee attendee;
    };
    const Case cases[] = {
        {"\"Ann Lee\" <ann@example.org>", {"Ann Lee", "ann@example.org"}},
        {"  Ann Lee < ann@example.org >  ", {"Ann Lee", "ann@example.org"}},
        {"<ann@example.org>", {std::nullopt, "ann@example.org"}},
        {"<>", {std::nullopt, std::nullopt}},
        {"ann@example.org", {std::nullopt, "ann@example.org"}},
        {"Ann Lee", {"Ann Lee", std::nullopt}},
        {"ann@example.org> Ann <", {std::nullopt, "ann@example.org> Ann <"}},
        {"Ann > Lee <", {"Ann > Lee <", std::nullopt}},
        {" \t ", {std::nullopt, std::nullopt}},
    };
    for (const Case& c : cases) EXPECT_EQ(Attendee::fromRecipient(c.recipient), c.attendee) << c.recipient;
}

// Cleaning works at two levels: a boilerplate phrase, dial string or phone number takes its whole
// line, while a link is cut out of its line and the spaces around it stay, hence "Event:  Help
// Notes". Line ends become "\n", and a run of blank lines shrinks to one.
TEST(CalendarEventClean, RemovesJoiningDetailsAndBoilerplate) {
    struct Case {
        const char* name;
        std::string text;
        std::string cleaned;
    };
    // Several cases sit in pairs on either side of a limit. "Room 4155552#" with seven digits is
    // dropped but "Room 415555#" with six stays; "+1 415 555 2671" goes while "+415 555" and the
    // plain "4155552671" stay.
    const Case cases[] = {
        {"empty", "", ""},
        {"a video-meeting invitation",
         "Agenda: budget review\r\n\r\nJoin Zoom "
         "Meeting\r\nhttps://us02web.zoom.us/j/123456789?pwd=abc\r\n\r\n"
         "Meeting ID: 123 456 789\r\nPasscode: 4321\r\nOne tap mobile\r\n+16465588656,,123456789# US (New "
         "York)\r\n"
         "+13017158592,,123456789# US\r\n\r\nBring the Q3 numbers",
         "Agenda: budget review\n\nBring the Q3 numbers"},
        {"a meeting of another service",
         "Quarterly planning\n"
         "________________________________________________________________________________\n"
         "Microsoft Teams meeting\nJoin on your computer, mobile app or room device\n"
         "Click here to join the meeting\nMeeting ID: 255 123 456 789\nPasscode: aB3cD4\n"
         "Download Teams | Join on the web\nLearn More | Meeting options\n"
         "________________________________________________________________________________",
         "Quarterly planning"},
        {"a block between two -::~ lines",
         "Discuss the launch\n-::~:~::~:~:~:~:~:~:~:~:~::~:~::-\n"
         "Join with Google Meet: https://meet.google.com/abc-defg-hij\nOr dial: (US) +1 402-555-0123\n"
         "  -::~:~::~:~:~:~:~:~:~:~:~::~:~::-\n"
         "Invitation from Google Calendar: https://calendar.google.com/calendar/\nSee you there",
         "Discuss the launch\nSee you there"},
        {"an unclosed block drops the rest", "Keep this\n-::~ begin\ngone\nalso gone", "Keep this"},
        {"an ordinary link stays, a meeting link goes with its brackets",
         "Slides: https://example.org/deck <https://zoom.us/j/1> www.webex.co.uk/meet/ann",
         "Slides: https://example.org/deck"},
        {"links of the calendar's own pages go",
         "Event: https://calendar.google.com/event?eid=1 Help https://support.google.com/calendar Notes",
         "Event:  Help  Notes"},
        {"a line of dashes and runs of blank lines", "Notes\n-----\n\n\n\nMore\n   \n\t\n", "Notes\n\nMore"},
        {"a boilerplate phrase inside a sentence", "Intro\nWe will review the access code policy\nOutro",
         "Intro\nOutro"},
        {"phrases inside longer words do not count", "Two zoom meetings a week\nCall the bypasscode desk",
         "Two zoom meetings a week\nCall the bypasscode desk"},
        {"placeholders alone on a line", "Zoom\n(Microsoft Teams)\n  TBD.\nZoom room 4", "Zoom room 4"},
        {"a meeting host anywhere", "Room: ann.whereby.com/standup", ""},
        {"phone numbers with a plus", "\u2022 +1 415 555 2671\n- +415 555\n4155552671",
         "- +415 555\n4155552671"},
        {"dial strings", "4155552671,,1234\nRoom 4155552#\nRoom 415555#", "Room 415555#"},
        {"video-system addresses", "10.1.2.3 (video system)\n1.5.2024 notes", "1.5.2024 notes"},
    };
    for (const Case& c : cases) EXPECT_EQ(CalendarEvent::clean(c.text), c.cleaned) << c.name;
}

// A title that isn't blank is required, and the event may be neither all day nor declined. Beyond
// that it needs a non-blank attendee or notes that still hold text after cleaning; a location
// doesn't count.
TEST(CalendarEvent, IsWorthLookingWithATitleAndSomeoneOrSomethingToGoOn) {
    const Attendee ann{"Ann", "ann@example.org"};
    // Cleaning leaves nothing of these lines, so notes made of them count as empty.
    const std::string joiningOnly =
        "https://zoom.us/j/123456789\nMeeting ID: 123 456 789\nPasscode: 4321\n+16465588656,,123456789#";
    struct Case {
        const char* name;
        CalendarEvent event;
        bool worth;
    };
    // Each variant changes one field of an event that is otherwise worth looking at, so that field
    // alone explains the false result.
    CalendarEvent allDay = event({ann});
    allDay.isAllDay = true;
    CalendarEvent declined = event({ann});
    declined.declined = true;
    CalendarEvent untitled = event({ann});
    untitled.title = " \t ";
    // The table holds events by value, so the fields above must be changed before this point.
    const Case cases[] = {
        {"an attendee", event({ann}), true},
        {"notes alone", event({}, "Bring the Q3 numbers"), true},
        {"all day", allDay, false},
        {"declined", declined, false},
        {"no title", untitled, false},
        {"only joining details", event({}, joiningOnly), false},
        {"blank attendees", event({{" ", std::nullopt}}, joiningOnly), false},
        {"a location alone", event({}, "", "Room 4, second floor"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.event.isWorthLooking(), c.worth) << c.name;
}

TEST(CalendarEvent, SnapshotIsACalendarContextOfTheEvent) {
    // The blank middle attendee must vanish from the recipients, leaving two in their original
    // order.
    CalendarEvent meeting =
        event({{"Ann Lee", "ann@example.org"}, {" ", " "}, {std::nullopt, "bob@example.org"}},
              "Agenda: budget\nJoin Zoom Meeting\nhttps://zoom.us/j/1", "Room 4");
    meeting.title = "\n Budget review \t";
    const Date captured = now + 5;
    const ContextSnapshot snapshot = meeting.snapshot(captured);
    EXPECT_EQ(snapshot.appName, "Calendar");
    EXPECT_EQ(snapshot.bundleID, files::bundleIdentifier(".nimbret.calendar"));
    EXPECT_EQ(snapshot.bundleID, CalendarEvent::bundleID());
    EXPECT_EQ(snapshot.windowTitle, "Budget review");
    EXPECT_EQ(snapshot.documentPath, std::nullopt);
    EXPECT_EQ(snapshot.url, std::nullopt);
    EXPECT_EQ(snapshot.selection, "");
    EXPECT_EQ(snapshot.focusedText, "");
    // The location comes first, then the cleaned notes, joined by a newline; the joining line and
    // its link are gone.
    EXPECT_EQ(snapshot.visibleText, "Room 4\nAgenda: budget");
    EXPECT_EQ(snapshot.recipients,
              (std::vector<std::string>{"Ann Lee <ann@example.org>", "bob@example.org"}));
    EXPECT_EQ(snapshot.origin, ContextSnapshot::Origin::calendar);
    EXPECT_EQ(snapshot.capturedAt, captured);

    // A lone placeholder cleans to nothing, so the location is cleaned as well and leaves no
    // leading newline.
    meeting.location = "(Zoom)";
    EXPECT_EQ(meeting.snapshot(captured).visibleText, "Agenda: budget") << "an empty location is left out";
    // The location is still the placeholder set above, so both parts are now empty and the text is
    // an empty string.
    meeting.notes = "Passcode: 1";
    EXPECT_EQ(meeting.snapshot(captured).visibleText, "");
}

}  // namespace
}  // namespace nimbret
