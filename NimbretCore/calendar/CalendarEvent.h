#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/records/ContextSnapshot.h"
#include "platform/foundation/Date.h"

namespace nimbret {

// One event of the user's calendar as the host app passes it in, to look up related suggestions ahead of the
// meeting. Its snapshot is a context of origin calendar under the calendar bundle identifier, by which the
// journal counts calendar lookups apart. A plain value; equality compares all nine fields.
struct CalendarEvent {
    // One participant of an event.
    struct Attendee {
        std::optional<std::string> name;
        std::optional<std::string> email;

        bool operator==(const Attendee&) const = default;

        // The attendee of a recipient text: "Name <address>" (the name without its quotes), a bare address
        // (a text with "@"), or else a bare name. Blanks give neither.
        static Attendee fromRecipient(std::string_view recipient);

        // The text under which the attendee enters a snapshot: "Name <address>", or the address alone when
        // the name is the address in another case, or whichever of the two is not blank; nothing when both
        // are blank.
        std::optional<std::string> recipient() const;
    };

    // The calendar's identifier of the event; the key of the events already looked at.
    std::string id;
    std::string title;
    Date start;
    Date end;
    bool isAllDay;
    bool declined;
    std::vector<Attendee> attendees;  // in the calendar's order
    std::string location;
    std::string notes;

    CalendarEvent(std::string id, std::string title, Date start, Date end, bool isAllDay, bool declined,
                  std::vector<Attendee> attendees, std::string location, std::string notes);

    bool operator==(const CalendarEvent&) const = default;

    // The bundle prefix + ".nimbret.calendar".
    static std::string bundleID();
    // "Calendar".
    static constexpr std::string_view appName = "Calendar";

    // Whether a lookup could find anything: a timed event, not declined, with a title and either an attendee
    // or notes that say something once cleaned. The location does not count.
    bool isWorthLooking() const;

    // The text of notes or a location without what says nothing about the meeting: video-meeting links and
    // their joining details (meeting IDs, passcodes, dial-in numbers, video-system addresses), invitation
    // boilerplate and the blocks between "-::~" lines, placeholder words on a line of their own and lines
    // without letters or digits; runs of blank lines become one and both ends are trimmed.
    static std::string clean(std::string_view text);

    // The context of a lookup for this event, captured at `capturedAt`: the title as the window title, the
    // cleaned location and notes as the visible text and the attendees as the recipients.
    ContextSnapshot snapshot(Date capturedAt) const;
};

}  // namespace nimbret
