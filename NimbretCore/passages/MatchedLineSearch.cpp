#include "NimbretCore/passages/MatchedLineSearch.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include "platform/language/PatternDataDetector.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"
#include "platform/text/Lines.h"
#include "platform/text/Sentences.h"
#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

using Kind = Question::Kind;
using Segment = MatchedLine::Segment;

// Lengths in characters.
constexpr std::size_t sentenceSplitLength = 200;  // a longer line is scored sentence by sentence
constexpr std::size_t joinableLabelLength = 32;   // a label line this short may take in the value below it
constexpr std::size_t neighbourLength = 60;       // only lines this short are shown with a neighbour
constexpr std::size_t windowLength = 140;
constexpr std::size_t windowLead = 40;  // the window begins this far before the first emphasis

constexpr std::string_view ellipsis = "\u2026";

// One "name: value" of a line. `value` runs from after the colon and its spacing to the next label's name or
// the end of the line, without trailing white space.
struct Label {
    std::vector<std::string> words;
    TextRange value;
    bool leading = false;
};

// The score of one line.
struct Candidate {
    double score = 0;
    // Only a qualifying line may be chosen.
    bool qualifies = false;
    std::vector<TextRange> emphasis;
    // The words of the line's leading label.
    std::optional<std::vector<std::string>> label;
    // The index in the question's words of the word that a label of the line names.
    std::optional<std::size_t> labelMatch;
    // The number of word stems that the line shares with the question.
    std::size_t overlap = 0;
};

std::string deleting(std::string text, std::string_view piece) {
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at)) {
        text.erase(at, piece.size());
    }
    return text;
}

// Every run of white space as one space. Within a line (no line breaks) these are the tab and the space
// separators.
std::string collapsedWhiteSpace(std::string_view text) {
    std::string collapsed;
    collapsed.reserve(text.size());
    bool inRun = false;
    for (std::size_t position = 0; position < text.size();) {
        const std::size_t start = position;
        const auto byte = static_cast<unsigned char>(text[position]);
        const char32_t scalar = byte < 0x80 ? text[position++] : utf8::next(text, position);
        const bool white = scalar < 0x80 ? scalar == ' ' || (scalar >= '\t' && scalar <= '\r')
                                         : isInClass(scalar, CharacterClass::whiteSpace);
        if (!white) {
            collapsed.append(text.substr(start, position - start));
        } else if (!inRun) {
            collapsed += ' ';
        }
        inRun = white;
    }
    return collapsed;
}

// Whether the first character after leading white space could begin a list marker.
bool mayBeginListMarker(std::string_view text) {
    const std::string_view rest = trimmedStart(text, CharacterClass::whiteSpace);
    if (rest.empty()) return false;
    const char first = rest.front();
    if (first == '-' || first == '*' || first == '+' || first == '#' || rest.starts_with("\u2022"))
        return true;
    std::size_t position = 0;
    return isInClass(utf8::next(rest, position), CharacterClass::decimalDigits);
}

// The text cut into lines as they are shown: markdown list markers, bold and code marks gone, white space
// collapsed, long lines cut into sentences, and a short "label:" line joined with the value below it.
std::vector<std::string> linesOf(std::string_view text, const matchedLine::Patterns& patterns) {
    std::vector<std::string> pieces;
    for (std::string_view raw : lines(text)) {
        if (raw.empty()) continue;
        std::string piece =
            mayBeginListMarker(raw) ? patterns.listMarker.replacingMatches(raw, "") : std::string(raw);
        piece = collapsedWhiteSpace(deleting(deleting(deleting(std::move(piece), "**"), "__"), "`"));
        const std::string_view shown = trimmed(piece, CharacterClass::spacesAndTabs);
        if (shown.empty()) continue;
        // A line of no more bytes than that has no more characters either.
        if (shown.size() <= sentenceSplitLength || characterCount(shown) <= sentenceSplitLength) {
            pieces.emplace_back(shown);
            continue;
        }
        for (const TextRange& range : sentenceRanges(shown)) {
            const std::string_view sentence = trimmed(range.of(shown), CharacterClass::spacesAndTabs);
            if (!sentence.empty()) pieces.emplace_back(sentence);
        }
    }
    std::vector<std::string> joined;
    joined.reserve(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i + 1 < pieces.size() && pieces[i].ends_with(':') &&
            characterCount(pieces[i]) <= joinableLabelLength &&
            pieces[i + 1].find(':') == std::string::npos) {
            joined.push_back(pieces[i] + " " + pieces[i + 1]);
            ++i;
        } else {
            joined.push_back(std::move(pieces[i]));
        }
    }
    return joined;
}

// The pieces of a lowercase text between characters that are neither alphanumeric nor "-", trimmed of "-".
std::vector<std::string> wordsOfLowercase(std::string_view lower) {
    std::vector<std::string> words;
    auto finish = [&](std::size_t start, std::size_t end) {
        std::string_view piece = lower.substr(start, end - start);
        while (!piece.empty() && piece.front() == '-') piece.remove_prefix(1);
        while (!piece.empty() && piece.back() == '-') piece.remove_suffix(1);
        if (!piece.empty()) words.emplace_back(piece);
    };
    CharacterIterator characters(lower);
    std::size_t start = 0;
    for (std::size_t position = 0; position < lower.size();) {
        const auto byte = static_cast<unsigned char>(lower[position]);
        std::size_t next;
        bool inWord;
        // An ASCII character followed by another (or by nothing) is a character of its own.
        if (byte < 0x80 &&
            (position + 1 == lower.size() || static_cast<unsigned char>(lower[position + 1]) < 0x80)) {
            next = position + 1;
            inWord = byte == '-' || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                     (byte >= 'A' && byte <= 'Z');
        } else {
            next = characters.next(position);
            const std::string_view character = lower.substr(position, next - position);
            inWord = character == "-" || startsWithClass(character, CharacterClass::alphanumerics);
        }
        if (!inWord) {
            finish(start, position);
            start = next;
        }
        position = next;
    }
    finish(start, lower.size());
    return words;
}

// Lowercase pieces between characters that are neither alphanumeric nor "-", trimmed of "-".
std::vector<std::string> wordsOf(std::string_view text) {
    return wordsOfLowercase(lowercased(text));
}

// A light stem, enough to match "codes" with "code" and "wi-fi" with "wifi".
std::string stem(std::string word) {
    const bool lower = std::all_of(word.begin(), word.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
    });
    std::string stemmed = deleting(lower ? std::move(word) : lowercased(word), "-");
    // Every ASCII byte is a character of its own but in "\r\n".
    const std::size_t length =
        lower && stemmed.find("\r\n") == std::string::npos ? stemmed.size() : characterCount(stemmed);
    for (std::string_view suffix : {"ing", "ed", "es", "s"}) {
        if (stemmed.ends_with(suffix) && length > suffix.size() + 3) {
            stemmed.resize(stemmed.size() - suffix.size());
            break;
        }
    }
    return stemmed;
}

// Label words that belong together, as stems: a network and its password, a login and its PIN, an account and
// its routing number.
const std::array<std::unordered_set<std::string>, 3>& labelFamilies() {
    static const auto families = [] {
        const std::array<std::vector<std::string_view>, 3> words{{
            {"wifi", "network", "ssid", "wireless", "password", "pass", "passcode", "key"},
            {"username", "user", "login", "email", "account", "password", "pin", "passcode"},
            {"account", "routing", "iban", "swift", "bic", "sort"},
        }};
        std::array<std::unordered_set<std::string>, 3> stems;
        for (std::size_t i = 0; i < words.size(); ++i) {
            for (std::string_view word : words[i]) stems[i].insert(stem(std::string(word)));
        }
        return stems;
    }();
    return families;
}

bool containsLetter(std::string_view text) {
    bool found = false;
    forEachCharacter(text, [&](std::string_view character) {
        if (startsWithClass(character, CharacterClass::letters)) found = true;
    });
    return found;
}

// What a line holds that the patterns need, so that a pattern is not run where it cannot match.
struct Holds {
    bool colon = false;
    bool at = false;
    bool digit = false;
    bool numeric = false;
};

Holds holdsOf(std::string_view line) {
    Holds holds;
    for (std::size_t position = 0; position < line.size();) {
        const auto byte = static_cast<unsigned char>(line[position]);
        const char32_t scalar = byte < 0x80 ? line[position++] : utf8::next(line, position);
        if (scalar < 0x80) {
            holds.colon |= scalar == ':';
            holds.at |= scalar == '@';
            if (scalar >= '0' && scalar <= '9') holds.digit = holds.numeric = true;
        } else if (isInClass(scalar, CharacterClass::decimalDigits)) {
            holds.digit = holds.numeric = true;
        } else if (isInClass(scalar, CharacterClass::numeric)) {
            holds.numeric = true;
        }
    }
    return holds;
}

std::vector<Label> labelsOf(std::string_view line, const matchedLine::Patterns& patterns) {
    std::vector<Label> labels;
    std::vector<std::size_t> nameStarts;
    if (auto match = patterns.leadingLabel.firstMatch(line)) {
        const std::optional<TextRange> name = match->group(1);
        if (name && containsLetter(name->of(line))) {
            labels.push_back({wordsOf(name->of(line)), {match->range.end, match->range.end}, true});
            nameStarts.push_back(name->begin);
        }
    }
    for (const Regex::Match& match : patterns.inlineLabel.allMatches(line)) {
        const std::optional<TextRange> name = match.group(1);
        if (!name) continue;
        // A name inside the value of the label before it is that label's own name read again.
        if (!labels.empty() && name->begin < labels.back().value.begin) continue;
        labels.push_back({wordsOf(name->of(line)), {match.range.end, match.range.end}, false});
        nameStarts.push_back(name->begin);
    }
    for (std::size_t i = 0; i < labels.size(); ++i) {
        TextRange& value = labels[i].value;
        const std::size_t end = i + 1 < labels.size() ? nameStarts[i + 1] : line.size();
        value.end =
            value.begin +
            trimmedEnd(line.substr(value.begin, end - value.begin), CharacterClass::whiteSpace).size();
    }
    return labels;
}

std::vector<TextRange> patternRanges(const Regex& pattern, std::string_view line, std::size_t minimumLength) {
    std::vector<TextRange> ranges;
    for (const Regex::Match& match : pattern.allMatches(line)) {
        if (minimumLength == 0 || characterCount(match.range.of(line)) >= minimumLength) {
            ranges.push_back(match.range);
        }
    }
    return ranges;
}

std::vector<TextRange> detectedRanges(const std::vector<DataMatch>& detected, DataKind kind) {
    std::vector<TextRange> ranges;
    for (const DataMatch& match : detected) {
        if (match.kind == kind) ranges.push_back(match.range);
    }
    return ranges;
}

// The ranges of the line that hold an answer of `kind`; `detected` are the detector's matches in the line.
std::vector<TextRange> rangesOf(Kind kind, std::string_view line, const Holds& holds,
                                const std::vector<DataMatch>& detected,
                                const matchedLine::Patterns& patterns) {
    switch (kind) {
        case Kind::date:
            return detectedRanges(detected, DataKind::date);
        case Kind::phone:
            return detectedRanges(detected, DataKind::phoneNumber);
        case Kind::address:
            return detectedRanges(detected, DataKind::address);
        case Kind::email:
            return holds.at ? patternRanges(patterns.email, line, 0) : std::vector<TextRange>{};
        case Kind::money:
            return holds.digit ? patternRanges(patterns.money, line, 0) : std::vector<TextRange>{};
        case Kind::number:
            return holds.numeric ? patternRanges(patterns.number, line, 3) : std::vector<TextRange>{};
    }
    return {};
}

// What find needs of the question and the call, prepared once.
struct Search {
    const Question& question;
    std::vector<std::string> wordStems;  // the stem of each of the question's words, in order
    std::vector<std::string> distinctStems;
    std::vector<std::string> terms;  // lowercase, at least 3 characters
    const DataDetector* detector = nullptr;
    const matchedLine::Patterns& patterns;
};

std::optional<Candidate> candidateFor(std::string_view line, const Search& search) {
    const std::vector<DataMatch> detected =
        search.detector ? search.detector->matches(line) : std::vector<DataMatch>{};
    const Holds holds = holdsOf(line);
    std::vector<TextRange> main;
    std::vector<TextRange> numbers;
    for (Kind kind : search.question.kinds) {
        std::vector<TextRange> found = rangesOf(kind, line, holds, detected, search.patterns);
        std::vector<TextRange>& list = kind == Kind::number ? numbers : main;
        list.insert(list.end(), found.begin(), found.end());
    }

    Candidate candidate;
    double base = !main.empty() ? 3 : !numbers.empty() ? 1.5 : 0;
    candidate.qualifies = !main.empty();

    const std::vector<Label> labels = holds.colon ? labelsOf(line, search.patterns) : std::vector<Label>{};
    const Label* winner = nullptr;
    for (const Label& label : labels) {
        std::vector<std::string> stems;
        for (const std::string& word : label.words) stems.push_back(stem(word));
        for (std::size_t index = search.wordStems.size(); index-- > 0;) {
            if (std::find(stems.begin(), stems.end(), search.wordStems[index]) == stems.end()) continue;
            if (!candidate.labelMatch || index > *candidate.labelMatch) {
                candidate.labelMatch = index;
                winner = &label;
            }
            break;
        }
    }
    double labelBonus = 0;
    if (candidate.labelMatch) {
        labelBonus = 3 + 0.1 * static_cast<double>(*candidate.labelMatch);
        candidate.qualifies = true;
    }

    const std::string lower = lowercased(line);
    if (!search.distinctStems.empty()) {
        std::vector<bool> shared(search.distinctStems.size(), false);
        for (std::string& word : wordsOfLowercase(lower)) {
            const std::string wordStem = stem(std::move(word));
            for (std::size_t i = 0; i < shared.size(); ++i) {
                if (!shared[i] && search.distinctStems[i] == wordStem) {
                    shared[i] = true;
                    ++candidate.overlap;
                }
            }
        }
    }

    std::size_t termsFound = 0;
    for (const std::string& term : search.terms) {
        if (lower.find(term) != std::string::npos) ++termsFound;
    }

    if (!numbers.empty() && candidate.overlap > 0) candidate.qualifies = true;

    const std::vector<TextRange>& answers = !main.empty() ? main : numbers;
    if (!winner) {
        candidate.emphasis = answers;
    } else {
        for (const TextRange& range : answers) {
            if (winner->value.begin <= range.begin && range.begin < winner->value.end) {
                candidate.emphasis.push_back(range);
            }
        }
        if (candidate.emphasis.empty()) candidate.emphasis.push_back(winner->value);
    }

    if (!labels.empty() && labels.front().leading) candidate.label = labels.front().words;
    if (!candidate.qualifies && !candidate.label) return std::nullopt;
    candidate.score = base + labelBonus + static_cast<double>(candidate.overlap) + 0.5 * termsFound;
    return candidate;
}

// The line, or its window of 140 characters around the first emphasis, as plain and emphasised segments.
std::vector<Segment> segmentsOf(std::string_view line, const std::vector<TextRange>& emphasis) {
    const std::vector<std::size_t> bounds = characterBoundaries(line);
    const std::size_t count = bounds.size() - 1;
    // Character offsets; an end inside a character takes the whole character in.
    auto characterAt = [&](std::size_t byte) {
        return static_cast<std::size_t>(std::upper_bound(bounds.begin(), bounds.end(), byte) -
                                        bounds.begin()) -
               1;
    };
    auto characterEndAt = [&](std::size_t byte) {
        return static_cast<std::size_t>(std::lower_bound(bounds.begin(), bounds.end(), byte) -
                                        bounds.begin());
    };
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const TextRange& range : emphasis) {
        ranges.emplace_back(std::min(characterAt(range.begin), count), characterEndAt(range.end));
    }
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::size_t, std::size_t>> merged;
    for (const auto& range : ranges) {
        if (!merged.empty() && range.first <= merged.back().second) {
            merged.back().second = std::max(merged.back().second, range.second);
        } else {
            merged.push_back(range);
        }
    }

    std::size_t windowStart = 0;
    std::size_t windowEnd = count;
    if (count > windowLength) {
        const std::size_t first = merged.empty() ? 0 : merged.front().first;
        windowEnd = std::min((first > windowLead ? first - windowLead : 0) + windowLength, count);
        windowStart = windowEnd - windowLength;
    }

    std::vector<Segment> segments;
    auto add = [&](std::string_view text, bool emphasized) {
        if (!segments.empty() && segments.back().emphasized == emphasized) {
            segments.back().text += text;
        } else {
            segments.push_back({std::string(text), emphasized});
        }
    };
    auto characters = [&](std::size_t from, std::size_t to) {
        return line.substr(bounds[from], bounds[to] - bounds[from]);
    };
    if (windowStart > 0) add(ellipsis, false);
    std::size_t position = windowStart;
    for (const auto& [start, end] : merged) {
        const std::size_t clippedStart = std::max(start, position);
        const std::size_t clippedEnd = std::min(end, windowEnd);
        if (clippedStart >= clippedEnd) continue;
        if (position < clippedStart) add(characters(position, clippedStart), false);
        add(characters(clippedStart, clippedEnd), true);
        position = clippedEnd;
    }
    if (position < windowEnd) add(characters(position, windowEnd), false);
    // The closing ellipsis stands on its own, so the app can tell it from the line's text.
    if (windowEnd < count) segments.push_back({std::string(ellipsis), false});
    return segments;
}

std::string joinedWords(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

bool sameFamily(const std::vector<std::string>& label, const std::vector<std::string>& other) {
    if (label.empty() || other.empty() || label == other) return false;
    const std::string a = stem(label.back());
    const std::string b = stem(other.back());
    return std::ranges::any_of(labelFamilies(),
                               [&](const auto& family) { return family.contains(a) && family.contains(b); });
}

}  // namespace

const matchedLine::Patterns& matchedLine::Patterns::standard() {
    static const Patterns patterns{
        Regex(R"(^\s*(?:[-*•+]|#{1,6}|\d{1,2}[.)])\s+)"),
        Regex(R"(^([\p{L}\p{N}][\p{L}\p{N} #'’&/().-]{0,30}?)\s*:\s+(?=\S))"),
        Regex(R"((?<=\s)(\p{Lu}[\p{L}\p{N}]*(?: \p{Ll}+){0,2})\s*:\s+(?=\S))"),
        Regex(R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})"),
        Regex(R"([$€£¥]\s?\d[\d,]*(?:\.\d{1,2})?|\b\d[\d,]*(?:\.\d{2})?\s?(?:USD|EUR|GBP|CAD|dollars)\b)"),
        Regex(R"((?<![\p{L}\p{N}])[\p{L}\p{N}#][\p{L}\p{N}#.,/-]*\p{N}[\p{L}\p{N}#.,/-]*(?<![.,/-]))"),
        Regex(
            R"(\b(?:pass(?:word|code|phrase)?|pin|secret|combination|(?:door|gate|access|alarm|lock|security|garage|entry|unlock|wifi|wi-fi) (?:code|key))\b)"),
    };
    return patterns;
}

std::optional<MatchedLine> matchedLine::find(std::string_view text, const Question& question,
                                             const std::vector<std::string>& terms) {
    static const DetectorFactory platformDetector = [](const std::set<DataKind>& kinds) {
        return std::unique_ptr<DataDetector>(PatternDataDetector::create(kinds));
    };
    return find(text, question, terms, Patterns::standard(), platformDetector);
}

std::optional<MatchedLine> matchedLine::find(std::string_view text, const Question& question,
                                             const std::vector<std::string>& terms, const Patterns& patterns,
                                             const DetectorFactory& makeDetector) {
    if (question.kinds.empty() && question.words.empty()) return std::nullopt;
    const std::vector<std::string> lines = linesOf(text, patterns);
    if (lines.empty()) return std::nullopt;

    // Only the kinds asked: every kind more costs the detector a pass over each line.
    std::set<DataKind> detected;
    if (question.kinds.contains(Kind::date)) detected.insert(DataKind::date);
    if (question.kinds.contains(Kind::phone)) detected.insert(DataKind::phoneNumber);
    if (question.kinds.contains(Kind::address)) detected.insert(DataKind::address);
    std::unique_ptr<DataDetector> detector;
    if (!detected.empty()) detector = makeDetector(detected);
    Search search{question, {}, {}, {}, detector.get(), patterns};
    for (const std::string& word : question.words) {
        search.wordStems.push_back(stem(word));
        if (std::find(search.distinctStems.begin(), search.distinctStems.end(), search.wordStems.back()) ==
            search.distinctStems.end()) {
            search.distinctStems.push_back(search.wordStems.back());
        }
    }
    for (const std::string& term : terms) {
        std::string lower = lowercased(term);
        if (characterCount(lower) >= 3) search.terms.push_back(std::move(lower));
    }

    std::vector<std::optional<Candidate>> candidates;
    candidates.reserve(lines.size());
    std::optional<std::size_t> best;
    for (const std::string& line : lines) {
        candidates.push_back(candidateFor(line, search));
        const std::optional<Candidate>& candidate = candidates.back();
        if (!candidate || !candidate->qualifies) continue;
        if (!best || candidate->score > candidates[*best]->score) best = candidates.size() - 1;
    }
    if (!best) return std::nullopt;

    const Candidate& chosen = *candidates[*best];
    std::vector<std::size_t> shown{*best};
    if (chosen.label && characterCount(lines[*best]) <= neighbourLength) {
        std::optional<std::size_t> direct;
        std::optional<std::size_t> family;
        for (std::size_t neighbour : {*best - 1, *best + 1}) {
            // *best - 1 wraps around for the first line and so falls outside the lines too.
            if (neighbour >= lines.size() || characterCount(lines[neighbour]) > neighbourLength) continue;
            const std::optional<Candidate>& candidate = candidates[neighbour];
            if (!candidate || !candidate->label) continue;
            if (candidate->labelMatch || candidate->overlap > 0) {
                if (!direct) direct = neighbour;
            } else if (sameFamily(*chosen.label, *candidate->label)) {
                if (!family) family = neighbour;
            }
        }
        if (const std::optional<std::size_t> companion = direct ? direct : family) {
            shown.push_back(*companion);
            std::sort(shown.begin(), shown.end());
        }
    }

    MatchedLine matched;
    for (std::size_t index : shown) {
        const Candidate& candidate = *candidates[index];
        if (!matched.segments.empty()) matched.segments.push_back({"\n", false});
        std::vector<Segment> segments = segmentsOf(lines[index], candidate.emphasis);
        matched.segments.insert(matched.segments.end(), std::make_move_iterator(segments.begin()),
                                std::make_move_iterator(segments.end()));
        if (candidate.label && patterns.concealment.hasMatch(joinedWords(*candidate.label))) {
            matched.concealed = true;
        }
    }
    return matched;
}

}  // namespace nimbret
