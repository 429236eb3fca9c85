/*
 * Chooses and marks up the text that explains one suggestion, trying its sources in a fixed order
 * and stopping at the first that applies. The constructor splits the reason and fills the
 * metadata, then returns early for passage evidence or a search's matched line. Otherwise it
 * gathers working terms, cuts the source into sentences and scores each by how many different
 * terms it holds. Quoted sentences pass through excerpt and then emphasis, both of which rely on
 * TermSearch for whole-word hits. Positions are byte offsets into UTF-8 text, while length limits
 * count characters.
 */
#include "NimbretCore/client/SuggestionEvidence.h"

#include <algorithm>
#include <set>

#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"
#include "platform/text/FoldedText.h"
#include "platform/text/Lines.h"
#include "platform/text/Regex.h"
#include "platform/text/Sentences.h"
#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

constexpr std::string_view separator = " \u00B7 ";
constexpr std::string_view mentionsLead = "Mentions ";
constexpr std::string_view alsoAboutLead = "Also about \u201C";
constexpr std::string_view alsoAboutEnd = "\u201D";
constexpr std::string_view ellipsis = "\u2026";
constexpr std::size_t sourceCharacters = 16000;
constexpr std::size_t shortestTerm = 3;
constexpr std::size_t longestTerm = 256;
constexpr std::size_t excerptCharacters = 120;
constexpr std::size_t excerptLeadIn = 36;
constexpr std::size_t strictSentenceCharacters = 18;
constexpr std::size_t strictSentenceWords = 3;

// Trimming comes second, when a leading or trailing run is already a single space: "  a \n b "
// becomes " a b " and then "a b".
std::string cleaned(std::string_view text) {
    static const Regex whiteSpaceRuns("\\s+");
    const std::string single = whiteSpaceRuns.replacingMatches(text, " ");
    return std::string(trimmed(single, CharacterClass::whitespacesAndNewlines));
}

// Keeps empty parts and returns at least one part, even for empty text, so callers may use front()
// unchecked. The parts are views into `text`, which must outlive them. `by` must not be empty, or
// the search would never advance.
std::vector<std::string_view> split(std::string_view text, std::string_view by) {
    std::vector<std::string_view> parts;
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find(by, from);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(from));
            return parts;
        }
        parts.push_back(text.substr(from, at - from));
        from = at + by.size();
    }
}

bool isWordCharacter(std::string_view character) {
    return startsWithClass(character, CharacterClass::letters) ||
           startsWithClass(character, CharacterClass::numeric);
}

// The whole-word occurrences of every term in one text.
class TermSearch {
  public:
    // Keeps only a view, so the text must outlive the search. Folding happens once here and is
    // shared by the lookups of all terms.
    explicit TermSearch(std::string_view text) : text_(text), folded_(text), characters_(text) {}

    std::vector<TextRange> occurrences(std::string_view term) {
        std::vector<TextRange> found;
        for (const TextRange& hit : folded_.find(term)) {
            // A hit at the very start or end of the text has no neighbour there and passes on that
            // side. For "art", "smart" is rejected because of the "m" before it, while "art."
            // passes.
            if (hit.begin > 0) {
                const std::size_t before = characters_.previous(hit.begin);
                if (isWordCharacter(text_.substr(before, hit.begin - before))) continue;
            }
            if (hit.end < text_.size()) {
                const std::size_t after = characters_.next(hit.end);
                if (isWordCharacter(text_.substr(hit.end, after - hit.end))) continue;
            }
            found.push_back(hit);
        }
        return found;
    }

  private:
    std::string_view text_;
    FoldedText folded_;
    CharacterIterator characters_;
};

std::vector<MatchedLine::Segment> emphasis(std::string_view text, const std::vector<std::string>& terms) {
    std::vector<MatchedLine::Segment> segments;
    if (text.empty()) return segments;
    TermSearch search(text);
    std::vector<TextRange> ranges;
    for (const std::string& term : terms) {
        for (const TextRange& range : search.occurrences(term)) ranges.push_back(range);
    }
    // At equal starts the longer range comes first, so it wins the overlap. With the terms "new"
    // and "new york" in "new york", 0-8 is sorted before 0-3 and the whole phrase becomes one
    // segment.
    std::sort(ranges.begin(), ranges.end(), [](const TextRange& a, const TextRange& b) {
        return a.begin != b.begin ? a.begin < b.begin : a.end > b.end;
    });
    std::size_t position = 0;
    for (const TextRange& range : ranges) {
        // `position` is the end of the last emphasised range, so this drops repeated and
        // overlapping hits; without it text would appear twice.
        if (range.begin < position) continue;
        // The plain text between two hits is kept, and an empty gap adds no segment, so the
        // segments joined together give back the input exactly.
        if (range.begin > position)
            segments.push_back({std::string(text.substr(position, range.begin - position)), false});
        segments.push_back({std::string(range.of(text)), true});
        position = range.end;
    }
    if (position < text.size()) segments.push_back({std::string(text.substr(position)), false});
    return segments;
}

// Keeps out fragments, times and number rows. `compact` is the sentence without white space.
// "12:30 - 14:45 Room 204" has 22 characters and 5 words, but only 4 letters among 18 compact
// characters, so 8 < 18 rejects it.
bool passesStrictTest(const std::string& sentence, std::string_view compact) {
    if (characterCount(sentence) < strictSentenceCharacters) return false;
    std::size_t words = 0;
    for (std::string_view word : split(sentence, " ")) words += word.empty() ? 0 : 1;
    if (words < strictSentenceWords) return false;
    std::size_t letters = 0, characters = 0;
    forEachCharacter(compact, [&](std::string_view character) {
        ++characters;
        if (startsWithClass(character, CharacterClass::letters)) ++letters;
    });
    // The lower bound of 1 makes an empty `compact` fail instead of passing as 0 >= 0.
    return 2 * letters >= std::max<std::size_t>(characters, 1);
}

// The cleaned sentences of `text` worth quoting, line by line.
std::vector<std::string> sentenceList(std::string_view text, bool lenient) {
    std::vector<std::string> kept;
    // Splitting into lines first means that a sentence never runs across a line break, so a
    // heading isn't joined to the paragraph below it.
    for (std::string_view line : lines(text)) {
        for (const TextRange& range : sentenceRanges(line)) {
            std::string sentence = cleaned(range.of(line));
            std::string compact;
            bool letterOrNumber = false, emoji = false;
            utf8::forEachScalar(sentence, [&](char32_t scalar) {
                if (isInClass(scalar, CharacterClass::whiteSpace)) return;
                utf8::append(compact, scalar);
                letterOrNumber = letterOrNumber || isInClass(scalar, CharacterClass::letters) ||
                                 isInClass(scalar, CharacterClass::numeric);
                // U+FE0F asks for the emoji form of the character before it, so symbols shown as
                // text by default count as emoji too.
                emoji = emoji || scalar == 0xFE0F || isInClass(scalar, CharacterClass::emojiPresentation);
            });
            // Lenient mode keeps even "OK" or a lone emoji, which the strict test would drop for
            // their length.
            if ((lenient && (letterOrNumber || emoji)) || passesStrictTest(sentence, compact))
                kept.push_back(std::move(sentence));
        }
    }
    return kept;
}

// A window of about 120 characters of a long sentence, from a word start shortly before the first term to a
// word end, with "…" where it cuts the sentence.
std::string excerpt(const std::string& sentence, const std::vector<std::string>& terms) {
    // The list also holds the end of the text, so it has one entry more than there are characters
    // and `index + 1` is valid for each character.
    const std::vector<std::size_t> boundaries = characterBoundaries(sentence);
    const std::size_t count = boundaries.size() - 1;
    if (count <= excerptCharacters) return sentence;
    // The sentence's size stands for "no term found", since a hit begins before the end.
    std::size_t anchorByte = sentence.size();
    TermSearch search(sentence);
    for (const std::string& term : terms) {
        for (const TextRange& range : search.occurrences(term))
            anchorByte = std::min(anchorByte, range.begin);
    }
    // Turns the byte offset into a character index; without a hit the window starts at the
    // beginning.
    const std::size_t anchor =
        anchorByte == sentence.size()
            ? 0
            : static_cast<std::size_t>(std::lower_bound(boundaries.begin(), boundaries.end(), anchorByte) -
                                       boundaries.begin());
    const auto isWhite = [&](std::size_t index) {
        return startsWithClass(
            std::string_view(sentence).substr(boundaries[index], boundaries[index + 1] - boundaries[index]),
            CharacterClass::whiteSpace);
    };
    // Starts 36 characters before the term, then moves forward to a word start but never past the
    // term. With the anchor at 100 the start is 64, or 67 if the next word begins there.
    std::size_t start = anchor > excerptLeadIn ? anchor - excerptLeadIn : 0;
    if (start != 0) {
        while (start != anchor && !isWhite(start - 1)) ++start;
    }
    // Measured from the adjusted start: a start of 67 gives an end of 187 in a sentence of 300
    // characters. The end then moves back to white space so that no word is cut.
    std::size_t end = std::min(start + excerptCharacters, count);
    if (end != count) {
        while (end != start && !isWhite(end)) --end;
    }
    std::string result = start != 0 ? std::string(ellipsis) : std::string();
    result +=
        cleaned(std::string_view(sentence).substr(boundaries[start], boundaries[end] - boundaries[start]));
    if (end != count) result += ellipsis;
    return result;
}

}  // namespace

SuggestionEvidence::SuggestionEvidence(const Suggestion& suggestion, const std::vector<std::string>& terms,
                                       Style style, const std::optional<std::string>& sourceText) {
    const std::vector<std::string_view> parts = split(suggestion.reason, separator);
    const std::string_view lead = parts.front();
    // The two generic leads say nothing about the item, so they are neither shown nor preferred to
    // a quotation.
    const bool specific = !lead.empty() && lead != "Related" && lead != "Looks related";

    std::vector<std::string_view> shown;
    if (suggestion.item.source == ItemSource::messages) shown.push_back("Messages");
    if (suggestion.item.source == ItemSource::notes) shown.push_back("Notes");
    // Skips the lead. "Mentions Lisbon · 3 May · page 2" on a note gives "Notes · 3 May · page 2".
    shown.insert(shown.end(), parts.begin() + 1, parts.end());
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (i > 0) metadata += separator;
        metadata += shown[i];
    }

    if (suggestion.evidence) {
        // Only white space is cleaned here. The length limits of the working terms don't apply, so
        // a two-letter term is still emphasised.
        std::vector<std::string> cleanedTerms;
        for (const std::string& term : terms) cleanedTerms.push_back(cleaned(term));
        segments = emphasis(suggestion.evidence->text, cleanedTerms);
        isQuotation = true;
        return;
    }
    if (style == Style::search && suggestion.line) {
        segments = suggestion.line->segments;
        isQuotation = true;
        return;
    }

    std::vector<std::string> given;
    // Takes the bare term out of the lead, so that "Mentions Lisbon" yields "Lisbon" and a lead
    // quoting “garden plan” yields the words without their quotation marks.
    if (lead.starts_with(mentionsLead)) {
        given.emplace_back(lead.substr(mentionsLead.size()));
    } else if (lead.starts_with(alsoAboutLead) && lead.ends_with(alsoAboutEnd) &&
               lead.size() >= alsoAboutLead.size() + alsoAboutEnd.size()) {
        given.emplace_back(
            lead.substr(alsoAboutLead.size(), lead.size() - alsoAboutLead.size() - alsoAboutEnd.size()));
    }
    given.insert(given.end(), terms.begin(), terms.end());
    // Terms are compared after cleaning, so repeats differing only in spacing collapse. The set
    // sorts them, which makes the order of `given` irrelevant.
    std::set<std::string> working;
    for (const std::string& term : given) {
        std::string clean = cleaned(term);
        const std::size_t length = characterCount(clean);
        if (length >= shortestTerm && length <= longestTerm) working.insert(std::move(clean));
    }
    const std::vector<std::string> workingTerms(working.begin(), working.end());

    // A given `sourceText` wins even when it is empty; the unit's text and the snippet are used
    // only when none was passed.
    const std::string_view wholeSource = sourceText ? std::string_view(*sourceText)
                                         : !suggestion.unit.text.empty()
                                             ? std::string_view(suggestion.unit.text)
                                             : std::string_view(suggestion.snippet);
    const std::string_view source = characterPrefix(wholeSource, sourceCharacters);
    const bool image = suggestion.unit.kind == UnitKind::image;
    const std::vector<std::string> sentences = sentenceList(source, style == Style::search && !image);

    const std::string* best = nullptr;
    std::size_t bestCount = 0;
    for (const std::string& sentence : sentences) {
        TermSearch search(sentence);
        std::size_t count = 0;
        // Counts different terms, not occurrences: a sentence repeating one term three times
        // scores 1.
        for (const std::string& term : workingTerms) count += search.occurrences(term).empty() ? 0 : 1;
        // The strict comparison keeps the earliest sentence on a tie and leaves `best` null when
        // no term occurs. Counts of 1, 2 and 2 select the second sentence. `best` points into
        // `sentences`, which must stay unchanged until it is quoted.
        if (count > bestCount) {
            best = &sentence;
            bestCount = count;
        }
    }

    // With a generic lead this leaves the segments empty, so nothing is shown.
    const auto reasonForm = [&] {
        if (specific) segments = emphasis(lead, workingTerms);
        isQuotation = false;
    };
    const auto quote = [&](const std::string& sentence, const std::vector<std::string>& excerptTerms) {
        segments = emphasis(excerpt(sentence, excerptTerms), workingTerms);
        isQuotation = true;
    };

    // Only the related style gets here with a matched line, since a search has already returned it
    // above. The order matters: an image without a term hit shows its reason, not an unrelated
    // sentence of its text.
    if (suggestion.line) {
        reasonForm();
    } else if (best) {
        quote(*best, workingTerms);
    } else if (image) {
        reasonForm();
    } else if (style == Style::search) {
        if (sentences.empty())
            reasonForm();
        else
            quote(sentences.front(), workingTerms);
    } else if (specific) {
        reasonForm();
    } else {
        // The related style's last resort: the first sentence worth quoting of the snippet, or of the whole
        // source when there is no snippet.
        const std::string_view fallback =
            !suggestion.snippet.empty() ? std::string_view(suggestion.snippet) : wholeSource;
        // Strict in any case, and without excerpt terms, so a long sentence is quoted from its
        // beginning. If no sentence qualifies, the segments stay empty and isQuotation stays
        // false.
        const std::vector<std::string> strict = sentenceList(fallback, false);
        if (!strict.empty()) quote(strict.front(), {});
    }
}

}  // namespace nimbret
