#pragma once

// The short evidence text the app shows under a suggestion: a quotation from the suggested item (its passage,
// its matched line or the best sentence of its text) with the query's terms emphasised, or else the
// suggestion's own reason, and a small metadata line naming the source with the date (and page) of the
// reason. Built by the app from a suggestion of a "related" or "search" reply; neither service calls it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/records/MatchedLine.h"
#include "NimbretCore/records/Suggestion.h"

namespace nimbret {

struct SuggestionEvidence {
    // Evidence of a related-suggestions list, or of a typed search's results.
    enum class Style { related, search };

    // In display order; concatenated they give the evidence text, and the emphasised ones are the terms.
    std::vector<MatchedLine::Segment> segments;
    // Whether the segments quote the item's own text (passage, matched line, sentence) rather than its
    // reason.
    bool isQuotation = false;
    // The source label ("Messages", "Notes"; none for files) and the parts of the reason after its lead,
    // joined by " · "; may be empty.
    std::string metadata;

    // The evidence of `suggestion`, which carries its reason in recall's form (a lead, "Mentions …", "Also
    // about “…”", "Related" or "Looks related", then a date part and an optional page part, joined by " · ").
    //
    // - Passage evidence is quoted whatever the style, with every one of `terms` emphasised.
    // - In a search, a matched line is shown as it stands.
    // - Otherwise the working terms are `terms` with the entity or term of a specific lead put first, cleaned
    //   (white space runs made one space, trimmed), of 3 to 256 characters, without repeats; the sentence of
    //   `sourceText` (or the unit's text, or the snippet; its first 16000 characters) holding the most of
    //   them is quoted, cut to a window of about 120 characters around the first term. Failing that, a search
    //   result of a text quotes its first sentence and a related suggestion shows its specific lead, or the
    //   first sentence of at least 18 characters and three words of its snippet; images and related
    //   suggestions with a matched line show the specific lead, or nothing.
    //
    // A term occurs where it is found ignoring case and diacritics as a whole word: no letter or number
    // character right before or after it. Pure; never fails.
    SuggestionEvidence(const Suggestion& suggestion, const std::vector<std::string>& terms, Style style,
                       const std::optional<std::string>& sourceText = std::nullopt);

    SuggestionEvidence() = default;
    bool operator==(const SuggestionEvidence&) const = default;
};

}  // namespace nimbret
