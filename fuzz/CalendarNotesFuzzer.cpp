// The notes and location of a calendar event as the app passes them in, and an attendee's recipient text:
// cleaning only removes (never longer than its input), leaves no run of three line feeds, no white space at
// either end and no horizontal white space at either end of a line; an attendee
// read from any text yields a recipient that is not blank, or none.

#include <string>

#include "NimbretCore/CalendarEvent.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    seeds.add("zoom",
              "Agenda: budget review\r\n\r\nJoin Zoom Meeting\r\nhttps://us02web.zoom.us/j/123?pwd=abc\r\n"
              "Meeting ID: 123 456 789\r\nPasscode: 4321\r\n+16465588656,,123456789# US\r\n\r\nBring Q3");
    seeds.add("block",
              "Discuss\n-::~:~::~:~::-\nJoin with Google Meet: https://meet.google.com/abc\n-::~:~::-\n"
              "Invitation from Google Calendar: https://calendar.google.com/x\n\u2022 +1 415 555 2671");
    seeds.add("links",
              "Slides: https://example.org/deck <https://zoom.us/j/1> www.webex.co.uk/m\n10.1.2.3\n(TBD)");
    seeds.add("recipient", "\"Ann Lee\" <ann@example.org>");
    seeds.add("ill-formed", "\xFF <\xC3\x28@x> \n\n\n\n\xE2\x80\u2028-::~\r\r\n \t");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string text(reinterpret_cast<const char*>(data), size);

    const std::string cleaned = CalendarEvent::clean(text);
    NIMBRET_PROMISE(cleaned.size() <= text.size());
    NIMBRET_PROMISE(cleaned.find("\n\n\n") == std::string::npos);
    NIMBRET_PROMISE(trimmed(cleaned, CharacterClass::whitespacesAndNewlines) == cleaned);
    for (std::string_view line : splitAtCharacter(cleaned, "\n")) {
        NIMBRET_PROMISE(trimmed(line, CharacterClass::spacesAndTabs) == line);
    }

    const CalendarEvent::Attendee attendee = CalendarEvent::Attendee::fromRecipient(text);
    if (const std::optional<std::string> recipient = attendee.recipient()) {
        NIMBRET_PROMISE(!trimmed(*recipient, CharacterClass::spacesAndTabs).empty());
    }
    return 0;
}
