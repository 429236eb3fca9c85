#include "NimbretCore/calendar/CalendarEvent.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"
#include "platform/text/Regex.h"
#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

// Phrases of meeting invitations; a line holding one says nothing about the meeting itself.
constexpr std::array<std::string_view, 56> boilerplatePhrases{
    "is inviting you to a scheduled zoom meeting",
    "join zoom meeting",
    "zoom meeting",
    "meeting id",
    "meeting url",
    "passcode",
    "password:",
    "pin:",
    "one tap mobile",
    "dial by your location",
    "find your local number",
    "join by sip",
    "join by h.323",
    "join by skype",
    "skype for business",
    "microsoft lync",
    "join with google meet",
    "google meet",
    "or dial",
    "more phone numbers",
    "learn more about meet",
    "please do not edit this section",
    "microsoft teams meeting",
    "join on your computer",
    "click here to join",
    "download teams",
    "join on the web",
    "or call in",
    "phone conference id",
    "conference id",
    "find a local number",
    "reset pin",
    "meeting options",
    "join the meeting now",
    "access code",
    "dial-in",
    "dial in",
    "audio only",
    "join webex meeting",
    "webex meeting",
    "meeting number",
    "meeting link",
    "meeting password",
    "join by phone",
    "join by video system",
    "join from",
    "if you are a host",
    "host key",
    "tap to join",
    "invitation from google calendar",
    "you are receiving this",
    "forwarding this invitation",
    "view all guest info",
    "reply for",
    "learn more",
    "need help?",
};

// Hosts of video-meeting services. An entry ending in "." is a host-name prefix, which stands for the
// service's hosts under every top-level domain.
constexpr std::array<std::string_view, 20> meetingHosts{
    "zoom.us",
    "zoom.com",
    "zoomgov.com",
    "meet.google.com",
    "hangouts.google.com",
    "teams.microsoft.com",
    "teams.live.com",
    "join.skype.com",
    "lync.com",
    "gotomeeting.com",
    "gotomeet.me",
    "bluejeans.com",
    "whereby.com",
    "meet.jit.si",
    "chime.aws",
    "ringcentral.com",
    "uberconference.com",
    "dialpad.com",
    "facetime.apple.com",
    "webex.",
};

// The web calendar's event pages and help pages, linked from the invitations it sends.
constexpr std::array<std::string_view, 2> calendarHosts{"calendar.google.com", "support.google.com"};

bool endsWithLetter(std::string_view phrase) {
    return !phrase.empty() && phrase.back() >= 'a' && phrase.back() <= 'z';
}

struct Patterns {
    Regex boilerplate{[] {
        std::string pattern = "(?<![a-z])(?:";
        for (std::size_t i = 0; i < boilerplatePhrases.size(); ++i) {
            if (i > 0) pattern += '|';
            pattern += Regex::escaped(boilerplatePhrases[i]);
            if (endsWithLetter(boilerplatePhrases[i])) pattern += "(?![a-z])";
        }
        return pattern + ")";
    }()};
    Regex meetingHost{[] {
        std::string pattern = "(?<![a-z0-9-])(?:";
        for (std::size_t i = 0; i < meetingHosts.size(); ++i) {
            if (i > 0) pattern += '|';
            pattern += Regex::escaped(meetingHosts[i]);
            if (!meetingHosts[i].ends_with('.')) pattern += "(?![a-z0-9])";
        }
        return pattern + ")";
    }()};
    Regex link{R"(<?(?:https?://|www\.)[^\s<>]+>?)"};
    Regex blankLines{"\n{3,}"};
    Regex dialString{R"(\d{4,}#)"};
    Regex videoSystemAddress{R"(^\d{1,3}(\.\d{1,3}){3}\b)"};
    // Words that, standing alone on a line, say nothing about the meeting.
    std::unordered_set<std::string_view> placeholders{
        "zoom",       "teams", "microsoft teams", "webex",  "google meet", "meet",   "facetime", "phone",
        "phone call", "call",  "video call",      "online", "virtual",     "remote", "tbd",
    };
};

const Patterns& patterns() {
    static const Patterns compiled;
    return compiled;
}

std::string_view trimmedHorizontally(std::string_view text) {
    return trimmed(text, CharacterClass::spacesAndTabs);
}

// `text` without the scalars at both ends for which `trims` holds.
template <class Trims>
std::string_view trimmedWhere(std::string_view text, Trims trims) {
    while (!text.empty()) {
        std::size_t position = 0;
        const utf8::Scalar first = utf8::decode(text, position);
        if (!trims(first.value)) break;
        text.remove_prefix(first.length);
    }
    while (!text.empty()) {
        const std::size_t start = utf8::previousScalarStart(text, text.size());
        if (!trims(utf8::decode(text, start).value)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

// The line without the links to meeting hosts and to the web calendar's pages; other links stay.
std::string withoutMeetingLinks(std::string_view line) {
    if (line.find("://") == std::string_view::npos && line.find("www.") == std::string_view::npos) {
        return std::string(line);
    }
    const Patterns& p = patterns();
    std::string text(line);
    const std::vector<Regex::Match> links = p.link.allMatches(line);
    // From the last to the first, so that each removal leaves the earlier ranges in place.
    for (auto link = links.rbegin(); link != links.rend(); ++link) {
        const std::string lower = lowercased(link->range.of(line));
        const bool meeting =
            p.meetingHost.hasMatch(lower) || std::ranges::any_of(calendarHosts, [&](std::string_view host) {
                return lower.find(host) != std::string::npos;
            });
        if (meeting) text.erase(link->range.begin, link->range.size());
    }
    return std::string(trimmedHorizontally(text));
}

std::size_t numericCharacters(std::string_view text) {
    std::size_t count = 0;
    forEachCharacter(text, [&](std::string_view character) {
        if (startsWithClass(character, CharacterClass::numeric)) ++count;
    });
    return count;
}

bool holdsLetterOrNumber(std::string_view text) {
    bool found = false;
    forEachCharacter(text, [&](std::string_view character) {
        if (startsWithClass(character, CharacterClass::letters) ||
            startsWithClass(character, CharacterClass::numeric)) {
            found = true;
        }
    });
    return found;
}

// Whether a line (without meeting links) says nothing about the meeting: an invitation's joining details,
// boilerplate, a placeholder or punctuation alone. An empty line is kept.
bool isNoise(std::string_view line) {
    const Patterns& p = patterns();
    const std::string lower = lowercased(line);
    if (!holdsLetterOrNumber(lower)) return !lower.empty();
    const std::string_view bare = trimmedWhere(lower, [](char32_t scalar) {
        return isInClass(scalar, CharacterClass::spacesAndTabs) ||
               isInClass(scalar, CharacterClass::punctuation);
    });
    if (p.placeholders.contains(bare)) return true;
    if (p.boilerplate.hasMatch(lower) || p.meetingHost.hasMatch(lower)) return true;

    std::string_view body = lower;
    for (bool trimming = true; trimming && !body.empty();) {
        trimming = false;
        for (std::string_view bullet : {"\u2022", "\u00B7", "-", "*", "\u2013", "\u2014", " "}) {
            if (body.starts_with(bullet)) {
                body.remove_prefix(bullet.size());
                trimming = true;
            }
        }
    }
    const std::size_t digits = numericCharacters(body);
    if (body.starts_with('+') && digits >= 7) return true;  // a phone number
    if (digits >= 7 && (body.find(",,") != std::string_view::npos || p.dialString.hasMatch(body)))
        return true;
    return p.videoSystemAddress.hasMatch(body);
}

}  // namespace

CalendarEvent::Attendee CalendarEvent::Attendee::fromRecipient(std::string_view recipient) {
    const std::string_view text = trimmedHorizontally(recipient);
    auto present = [](std::string_view part) {
        return part.empty() ? std::nullopt : std::optional<std::string>(part);
    };
    const std::size_t open = text.find('<');
    const std::size_t close = text.rfind('>');
    if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
        const std::string_view name = trimmedWhere(text.substr(0, open), [](char32_t scalar) {
            return scalar == '"' || isInClass(scalar, CharacterClass::spacesAndTabs);
        });
        return {present(name), present(trimmedHorizontally(text.substr(open + 1, close - open - 1)))};
    }
    if (text.find('@') != std::string_view::npos) return {std::nullopt, std::string(text)};
    return {present(text), std::nullopt};
}

std::optional<std::string> CalendarEvent::Attendee::recipient() const {
    const std::string_view n = name ? trimmedHorizontally(*name) : std::string_view{};
    const std::string_view e = email ? trimmedHorizontally(*email) : std::string_view{};
    if (n.empty() && e.empty()) return std::nullopt;
    if (e.empty()) return std::string(n);
    if (n.empty() || caseInsensitiveEqual(n, e)) return std::string(e);
    return std::string(n) + " <" + std::string(e) + ">";
}

CalendarEvent::CalendarEvent(std::string id, std::string title, Date start, Date end, bool isAllDay,
                             bool declined, std::vector<Attendee> attendees, std::string location,
                             std::string notes)
    : id(std::move(id)),
      title(std::move(title)),
      start(start),
      end(end),
      isAllDay(isAllDay),
      declined(declined),
      attendees(std::move(attendees)),
      location(std::move(location)),
      notes(std::move(notes)) {}

std::string CalendarEvent::bundleID() {
    return calendarBundleID();
}

bool CalendarEvent::isWorthLooking() const {
    if (isAllDay || declined || trimmedHorizontally(title).empty()) return false;
    const bool hasRecipient = std::ranges::any_of(
        attendees, [](const Attendee& attendee) { return attendee.recipient().has_value(); });
    return hasRecipient || !clean(notes).empty();
}

std::string CalendarEvent::clean(std::string_view text) {
    if (text.empty()) return {};
    std::string unified(text);
    for (std::size_t at = unified.find("\r\n"); at != std::string::npos; at = unified.find("\r\n", at)) {
        unified.erase(at, 1);
    }
    std::string kept;
    bool first = true;
    bool skipping = false;
    for (std::string_view line : splitAtCharacter(unified, "\n")) {
        const std::string_view trimmedLine = trimmedHorizontally(line);
        // "-::~" lines open and close a block of invitation text.
        if (trimmedLine.starts_with("-::~")) {
            skipping = !skipping;
            continue;
        }
        if (skipping) continue;
        const std::string cleaned = withoutMeetingLinks(trimmedLine);
        if (isNoise(cleaned)) continue;
        if (!first) kept += '\n';
        kept += cleaned;
        first = false;
    }
    kept = patterns().blankLines.replacingMatches(kept, "\n\n");
    return std::string(trimmed(kept, CharacterClass::whitespacesAndNewlines));
}

ContextSnapshot CalendarEvent::snapshot(Date capturedAt) const {
    ContextSnapshot snapshot;
    snapshot.appName = std::string(appName);
    snapshot.bundleID = bundleID();
    snapshot.windowTitle = std::string(trimmed(title, CharacterClass::whitespacesAndNewlines));
    snapshot.documentPath = std::nullopt;
    snapshot.url = std::nullopt;
    for (const std::string& part : {clean(location), clean(notes)}) {
        if (part.empty()) continue;
        if (!snapshot.visibleText.empty()) snapshot.visibleText += '\n';
        snapshot.visibleText += part;
    }
    for (const Attendee& attendee : attendees) {
        if (auto recipient = attendee.recipient()) snapshot.recipients.push_back(std::move(*recipient));
    }
    snapshot.origin = ContextSnapshot::Origin::calendar;
    snapshot.capturedAt = capturedAt;
    return snapshot;
}

}  // namespace nimbret
