/*
 * Strips quoted mail, signatures and app names from text and holds a fixed set of stop words.
 * Prefixes and suffixes are compared as bytes, then checked against character boundaries. Cleaning
 * picks the lines first and squeezes white space afterwards, since dropping a line can bring blank
 * lines together into a longer run.
 */
#include "NimbretCore/text/QueryText.h"

#include <array>

#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

// Whether `text` begins with `prefix` as whole characters: the bytes agree and the prefix ends on a
// character boundary of `text` (so "On " does not begin "On \u0301...").
bool hasCharacterPrefix(std::string_view text, std::string_view prefix) {
    if (!text.starts_with(prefix)) return false;
    // Both ends of the text are boundaries, so an empty prefix or one as long as the text needs no
    // lookup.
    if (prefix.empty() || prefix.size() == text.size()) return true;
    return CharacterIterator(text).isBoundary(prefix.size());
}

// Whether `text` ends with `suffix` as whole characters.
bool hasCharacterSuffix(std::string_view text, std::string_view suffix) {
    if (!text.ends_with(suffix)) return false;
    if (suffix.empty() || suffix.size() == text.size()) return true;
    return CharacterIterator(text).isBoundary(text.size() - suffix.size());
}

// Every run of spaces and tabs becomes one space; every run of three or more line feeds becomes two.
std::string squeezed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    // Each pass takes a whole run or one other byte, then jumps to its end. The bytes of a
    // multi-byte UTF-8 character never equal a space, tab or line feed, so they are copied through
    // unchanged.
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        std::size_t end = i;
        if (c == ' ' || c == '\t') {
            while (end < text.size() && (text[end] == ' ' || text[end] == '\t')) ++end;
            out += ' ';
        } else if (c == '\n') {
            while (end < text.size() && text[end] == '\n') ++end;
            // Runs of one or two line feeds keep their length, while a run of 5 gives 2.
            out.append(end - i >= 3 ? 2 : end - i, '\n');
        } else {
            out += c;
            end = i + 1;
        }
        i = end;
    }
    return out;
}

}  // namespace

std::string QueryBuilder::clean(std::string_view text) {
    if (text.empty()) return {};
    std::string kept;
    bool first = true;
    for (std::string_view line : splitAtCharacter(text, "\n")) {
        const std::string_view t = trimmed(line, CharacterClass::spacesAndTabs);
        // The trim lets the usual signature line "-- ", with its trailing space, match too.
        if (t == "--") break;
        if (hasCharacterPrefix(t, ">")) continue;
        if ((hasCharacterPrefix(t, "On ") && hasCharacterSuffix(t, "wrote:")) ||
            hasCharacterPrefix(t, "-----Original Message")) {
            break;
        }
        if (hasCharacterPrefix(t, "Sent from my")) continue;
        // The separator goes before each kept line but the first, so dropped lines leave none
        // behind. A flag is needed because `kept` is still empty after a blank first line.
        if (!first) kept += '\n';
        kept += line;
        first = false;
    }
    return std::string(trimmed(squeezed(kept), CharacterClass::whitespacesAndNewlines));
}

std::string QueryBuilder::cleanTitle(std::string_view title, std::string_view app) {
    const std::string appName(app);
    const std::array<std::string, 6> suffixes{
        " \u2014 " + appName, " - " + appName,           " \u2013 " + appName,
        " - Google Chrome",   " \u2014 Mozilla Firefox", " - Mozilla Firefox",
    };
    std::string_view cut = title;
    for (const std::string& suffix : suffixes) {
        // Each suffix is tested once, in array order, on what the earlier cuts left: with the app
        // "Mail", "Inbox - Mail" becomes "Inbox", while "Inbox - Mail - Google Chrome" becomes
        // "Inbox - Mail".
        if (hasCharacterSuffix(cut, suffix)) cut.remove_suffix(suffix.size());
    }
    return std::string(trimmed(cut, CharacterClass::spacesAndTabs));
}

const std::unordered_set<std::string_view>& QueryBuilder::stopWords() {
    // Built on the first call and shared by later ones. The views point at string literals, which
    // live as long as the program.
    static const std::unordered_set<std::string_view> words{
        "this",    "that",     "with",      "from",      "have",     "will",     "your",      "about",
        "would",   "there",    "their",     "what",      "which",    "when",     "were",      "they",
        "them",    "then",     "than",      "been",      "also",     "just",     "like",      "more",
        "some",    "into",     "only",      "other",     "could",    "should",   "here",      "thanks",
        "thank",   "hello",    "best",      "regards",   "please",   "sent",     "reply",     "forward",
        "subject", "today",    "tomorrow",  "yesterday", "monday",   "tuesday",  "wednesday", "thursday",
        "friday",  "saturday", "sunday",    "january",   "february", "march",    "april",     "june",
        "july",    "august",   "september", "october",   "november", "december", "file",      "edit",
        "view",    "window",   "help",      "inbox",     "mail",     "message",  "untitled",  "google",
        "chrome",  "safari",   "gmail",     "search",    "home",     "settings", "share",     "new",
        "open",    "okay",     "yeah",      "sorry",     "cheers",   "haha",     "congrats",
    };
    return words;
}

}  // namespace nimbret
