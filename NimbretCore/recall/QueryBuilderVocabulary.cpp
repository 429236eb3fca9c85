// The word extractors of QueryBuilder: names, identifiers, rare terms and recall intent, with their tables.

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>

#include "NimbretCore/recall/QueryBuilder.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"
#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

// Characters that may stand between a sentence start and its first word.
bool isOpeningMark(std::string_view character) {
    // Each mark is a whole character held as text, since the curly quotes and the bullet take
    // several bytes. The comparison is exact, so a mark joined with a combining accent is not
    // found.
    static constexpr std::array<std::string_view, 8> marks{
        "\"", "'", "\u201C", "\u2018", "(", "*", "-", "\u2022",
    };
    return std::find(marks.begin(), marks.end(), character) != marks.end();
}

// The colon counts as an end, so in "From: Anna" the name stands at a sentence start, and entities
// keeps it only if Anna is also tagged in mid-sentence.
bool isSentenceEnd(std::string_view character) {
    return character == "." || character == "!" || character == "?" || character == ":";
}

// Whether `character` is a capital: a single scalar with the Uppercase property, or several scalars that
// uppercasing leaves alone and lowercasing changes.
bool isCapital(std::string_view character) {
    char32_t scalar = 0;
    if (utf8::isSingleScalar(character, scalar)) return isInClass(scalar, CharacterClass::uppercase);
    // A capital written as a letter and a combining accent has no single scalar to look up, so
    // case mapping decides. The second test turns away characters without case, which uppercasing
    // also leaves alone.
    return uppercased(character) == character && lowercased(character) != character;
}

// Whether `match` reads as a whole decimal integer that is a year from 1900 to 2100 or has 13 characters or
// more: such numbers are dates or serials rather than references. A number too long for 64 bits is no
// integer here and is kept.
bool isYearOrLongInteger(std::string_view match) {
    std::string_view digits = match;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // The empty test rejects a lone sign and keeps match.front() below from reading an empty view.
    // A single character that is no digit keeps the match, so "2024-15" and "AB1950" stay.
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    // from_chars reads a leading minus but no plus.
    const std::string_view signedDigits = match.front() == '+' ? digits : match;
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signedDigits.data(), signedDigits.data() + signedDigits.size(), value);
    if (error != std::errc() || end != signedDigits.data() + signedDigits.size()) return false;
    // The year test uses the value, so "0001950" is a year too; the length test counts the
    // characters as written, sign and zeros included. "12345" passes neither and is kept, while
    // "1234567890123" has 13 characters and is dropped.
    return (value >= 1900 && value <= 2100) || match.size() >= 13;
}

// One character outside the numeric class is enough: "covid19" gives true, "2024" false. An empty
// word gives false.
bool hasNonNumericCharacter(std::string_view word) {
    bool found = false;
    forEachCharacter(word, [&](std::string_view character) {
        if (!startsWithClass(character, CharacterClass::numeric)) found = true;
    });
    return found;
}

// Keeps the order given, which for identifierPatterns decides the order of the results of
// identifiers.
std::vector<Regex> compiled(std::initializer_list<const char*> patterns) {
    std::vector<Regex> out;
    for (const char* pattern : patterns) out.emplace_back(pattern);
    return out;
}

}  // namespace

std::vector<std::string> QueryBuilder::entities(std::string_view text, const WordSet& ignoring,
                                                const NameTagger& tagger) {
    if (text.empty()) return {};
    struct Recorded {
        std::string word;
        bool startsSentence;
    };
    std::vector<Recorded> recorded;
    for (const NameToken& token : tagger.tag(text)) {
        if (!token.name) continue;
        const std::string_view word = trimmed(token.range.of(text), CharacterClass::punctuation);
        if (!isEntityWord(word, ignoring)) continue;
        recorded.push_back({std::string(word), startsSentence(text, token.range.begin)});
    }
    WordSet midSentence;
    for (const Recorded& name : recorded) {
        if (!name.startsSentence) midSentence.insert(lowercased(name.word));
    }
    std::vector<std::string> out;
    for (Recorded& name : recorded) {
        if (name.word.find(' ') != std::string::npos || !name.startsSentence ||
            midSentence.contains(lowercased(name.word))) {
            out.push_back(std::move(name.word));
        }
    }
    return out;
}

bool QueryBuilder::isEntityWord(std::string_view word, const WordSet& ignoring) {
    if (characterCount(word) < 3) return false;
    const std::string lower = lowercased(word);
    // The sets are asked for the lowercased word, so an entry of `ignoring` that holds a capital
    // would never match.
    if (stopWords().contains(lower) || toolNames().contains(lower) || ignoring.contains(lower)) return false;
    if (word.find(' ') != std::string_view::npos) return true;
    std::size_t letters = 0;
    std::size_t capitals = 0;
    forEachCharacter(word, [&](std::string_view character) {
        if (!startsWithClass(character, CharacterClass::letters)) return;
        ++letters;
        if (isCapital(character)) ++capitals;
    });
    // "NASA" has 4 capitals in 4 letters and "PDFs" 3 in 4, so both are turned away; "McDonald"
    // has 2 in 8 and counts. A word without letters passes, having no capitals.
    return capitals < 2 || capitals + 1 < letters;
}

bool QueryBuilder::startsSentence(std::string_view text, std::size_t position) {
    position = std::min(position, text.size());
    CharacterIterator characters(text);
    while (!characters.isBoundary(position)) --position;
    while (position > 0) {
        const std::size_t start = characters.previous(position);
        const std::string_view character = text.substr(start, position - start);
        // This test must come before the white space test, since a line feed is white space too
        // and would be walked over, joining a line to the end of the one above.
        if (character == "\n") return true;
        if (!startsWithClass(character, CharacterClass::whiteSpace) && !isOpeningMark(character)) {
            return isSentenceEnd(character);
        }
        position = start;
    }
    return true;
}

std::vector<std::string> QueryBuilder::identifiers(std::string_view text, const DataDetector* detector) {
    if (text.empty()) return {};
    std::vector<std::string> out;
    if (detector) {
        for (const DataMatch& match : detector->matches(text)) {
            if (match.kind == DataKind::phoneNumber || match.kind == DataKind::address) {
                out.emplace_back(match.range.of(text));
            }
        }
    }
    // A number that the detector has already reported may match here again and is then listed
    // twice; the caller removes duplicates.
    for (const Regex& pattern : identifierPatterns()) {
        for (const Regex::Match& match : pattern.allMatches(text)) {
            const std::string_view found = match.range.of(text);
            if (!isYearOrLongInteger(found)) out.emplace_back(found);
        }
    }
    return out;
}

std::vector<std::string> QueryBuilder::rareTerms(std::string_view text, const FrequencyLookup& frequencies,
                                                 const WordSet& excluding, const LexicalTagger& tagger) {
    if (!frequencies) return {};
    // Distinct candidates in order of first occurrence, so the cut at 300 keeps the earliest words.
    constexpr std::size_t lookupLimit = 300;
    std::vector<std::string> candidates;
    WordSet seen;
    for (const LexicalToken& token : tagger.tag(text)) {
        // Tested before each token, so tokens that are skipped do not count towards the limit,
        // only the words kept.
        if (candidates.size() == lookupLimit) break;
        if (token.lexicalClass != LexicalClass::noun && token.lexicalClass != LexicalClass::otherWord &&
            token.lexicalClass != LexicalClass::interjection) {
            continue;
        }
        std::string word = lowercased(token.range.of(text));
        if (characterCount(word) < 4 || stopWords().contains(word) || excluding.contains(word) ||
            !hasNonNumericCharacter(word) || seen.contains(word)) {
            continue;
        }
        // The set takes its copy first, because the next line moves the word away and leaves
        // nothing reliable to insert.
        seen.insert(word);
        candidates.push_back(std::move(word));
    }
    if (candidates.empty()) return {};

    const IndexStore::DocumentFrequencies found = frequencies(candidates);
    // A failed lookup answers a total of 0 and ends here. Without this test rarityLimit would
    // still give 2, and the counts would be read as if they were complete.
    if (found.total < 1) return {};
    const std::int64_t limit = rarityLimit(found.total);
    struct Rare {
        std::string word;
        std::int64_t count;
    };
    std::vector<Rare> rare;
    for (std::string& word : candidates) {
        const auto count = found.counts.find(word);
        // A count of 0 is treated like a missing word: a term that no unit holds cannot find
        // anything. With 5000 units the limit is 50, so a word in 50 units stays and one in 51 is
        // dropped.
        if (count != found.counts.end() && count->second >= 1 && count->second <= limit) {
            rare.push_back({std::move(word), count->second});
        }
    }
    // The sort must be stable for words with equal counts to stay in text order, which decides
    // which of them make the first 8.
    std::stable_sort(rare.begin(), rare.end(),
                     [](const Rare& a, const Rare& b) { return a.count < b.count; });
    std::vector<std::string> out;
    for (std::size_t i = 0; i < rare.size() && i < 8; ++i) out.push_back(std::move(rare[i].word));
    return out;
}

// The division rounds down: 350 units give 3. The switch at 200 leaves no jump, since 199 gives
// the fixed 2 and 200 / 100 is 2 as well. A total of 0 also gives 2.
std::int64_t QueryBuilder::rarityLimit(std::int64_t total) {
    // A word is rare when at most a hundredth of the units hold it, and never needs to be rarer than 2.
    return total > 199 ? total / 100 : 2;
}

bool QueryBuilder::recallIntent(std::string_view text) {
    if (text.empty()) return false;
    const std::string lowered = lowercased(text);
    constexpr std::string_view typographic = "\u2019";
    std::string lower;
    lower.reserve(lowered.size());
    // Copying byte by byte is sound in UTF-8, because the apostrophe's first byte cannot occur
    // inside another character; the other characters pass through whole.
    for (std::size_t at = 0; at < lowered.size();) {
        if (std::string_view(lowered).substr(at).starts_with(typographic)) {
            lower += '\'';
            at += typographic.size();
        } else {
            lower += lowered[at++];
        }
    }
    return std::any_of(intentPatterns().begin(), intentPatterns().end(),
                       [&](const Regex& pattern) { return pattern.hasMatch(lower); });
}

const std::unordered_set<std::string_view>& QueryBuilder::toolNames() {
    // The views point at string literals, which live as long as the program. Lookups pass
    // lowercased words, so a new entry must be lowercase to have an effect.
    static const std::unordered_set<std::string_view> names{
        "claude", "codex",  "gemini", "chatgpt",    "copilot",    "cursor",   "github",     "gitlab",
        "xcode",  "slack",  "figma",  "linear",     "jira",       "vercel",   "cloudflare", "docker",
        "npm",    "swift",  "python", "javascript", "typescript", "react",    "node",       "terminal",
        "finder", "safari", "chrome", "firefox",    "mail",       "messages",
    };
    return names;
}

const std::vector<Regex>& QueryBuilder::identifierPatterns() {
    // In the second pattern the word boundary must come directly before the prefix or the digits.
    // "INV-20417-3" matches as a whole, while "ABCDEF1234" does not match at all: six capitals are
    // too many for the prefix, and no boundary lies between letters and digits.
    static const std::vector<Regex> patterns = compiled({
        R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})",
        R"(\b(?:[A-Z]{1,5}[-#]?)?\d{4,}(?:-\d+)*\b)",
    });
    return patterns;
}

const std::vector<Regex>& QueryBuilder::intentPatterns() {
    // The patterns spell apostrophes straight and letters small, so they rely on the preparation
    // in recallIntent. The gaps exclude sentence ends and line feeds, which keeps a match within
    // one sentence. In the first, (?m) lets $ stand for the end of any line: "what was the link
    // again?" matches, "what happened again yesterday" does not.
    static const std::vector<Regex> patterns = compiled({
        R"((?m)\b(what|where|when|which|who|how)\b[^.!?\n]{0,60}\bagain\b *(\?|$))",
        R"(\b(do|does|did) (you|we|anyone) (still )?have (the|that|those|it|my|our|a copy)\b)",
        R"(\bre-?send\b|\b(send|forward)\b[^.!?\n]{0,40}\bagain\b)",
        R"(\b(i'll|i will|i can|let me) (send|forward|find|dig up|dig out|pull up|look up)( you| u)? (the|that|those|my|our)\b)",
        R"(\bwhere('s| is| are) (that|those|my|our)\b|\bwhere did (i|we) (put|save|leave|get)\b)",
        R"(\b(can't|cannot|couldn't) (find|remember|recall)\b|\b(don't|do not) remember\b|\b(do|does) (you|anyone) remember\b)",
        R"(\bremind me (what|where|when|which|how|of)\b|\bi forg[eo]t (what|where|when|which|how)\b)",
        R"(\bwhat('s| was| is) (the name of|that [^.!?\n]{1,30} called)\b)",
    });
    return patterns;
}

}  // namespace nimbret
