/*
 * Flattens a pre-tokenizer description into an ordered list of literal splits and applies that
 * list to text. Reading recurses through nested sequences and appends splits in document order, so
 * the nesting leaves no trace in the result. Splitting runs the steps one after another over the
 * pieces so far: a step marks a piece as alternating matches and gaps, then turns those spans into
 * output according to its behaviour. The pieces are views, so the caller's text must outlive them.
 */
#include "EmbeddingGemma2/tokenizer/PreTokenizer.h"

#include <algorithm>
#include <utility>

#include "EmbeddingGemma2/base/ModelFiles.h"
#include "EmbeddingGemma2/tokenizer/TokenizerFields.h"
#include "EmbeddingGemma2/tokenizer/TokenizerLoadError.h"

namespace nimbret {

PreTokenizer PreTokenizer::fromJSON(const nlohmann::json& section) {
    PreTokenizer preTokenizer;
    if (!section.is_null()) preTokenizer.addSteps(section, 0);
    return preTokenizer;
}

void PreTokenizer::addSteps(const nlohmann::json& section, int depth) {
    // The outermost section has depth 0, so depth 32 is still read and 33 is refused. The bound
    // keeps a deeply nested file from exhausting the stack through this recursion.
    if (depth > kMaximumNesting)
        throw TokenizerLoadError(modelfiles::tokenizer, "pre-tokenizers nested too deeply");
    const std::string type = tokenizer_fields::requiredString(section, "type", "pre-tokenizer");
    if (type == "Sequence") {
        const nlohmann::json& steps =
            tokenizer_fields::requiredArray(section, "pretokenizers", "Sequence pre-tokenizer");
        for (const nlohmann::json& step : steps) addSteps(step, depth + 1);
        return;
    }
    if (type != "Split")
        throw TokenizerLoadError(modelfiles::tokenizer, "unsupported pre-tokenizer \"" + type + "\"");
    std::string pattern = tokenizer_fields::literalPattern(section, "Split pre-tokenizer");
    const std::string behavior = tokenizer_fields::requiredString(section, "behavior", "Split pre-tokenizer");
    static const std::pair<const char*, Behavior> kBehaviors[] = {
        {"Removed", Behavior::removed},
        {"Isolated", Behavior::isolated},
        {"MergedWithPrevious", Behavior::mergedWithPrevious},
        {"MergedWithNext", Behavior::mergedWithNext},
        {"Contiguous", Behavior::contiguous},
    };
    for (const auto& [name, value] : kBehaviors) {
        if (behavior == name) {
            const bool invert =
                tokenizer_fields::optionalBool(section, "invert", false, "Split pre-tokenizer");
            // Moving the pattern out inside the loop is fine because the method returns right
            // after.
            steps_.push_back({std::move(pattern), value, invert});
            return;
        }
    }
    throw TokenizerLoadError(modelfiles::tokenizer, "unsupported Split behavior \"" + behavior + "\"");
}

void PreTokenizer::split(std::string_view text, std::vector<std::string_view>& pieces) const {
    // Entries the caller already had stay untouched; those from `first` on belong to this call. An
    // empty text adds none.
    const std::size_t first = pieces.size();
    if (!text.empty()) pieces.push_back(text);
    std::vector<std::string_view> next;
    for (const Split& step : steps_) {
        next.clear();
        // Results gather in `next` because one piece may become several, and inserting them in
        // place would make this step split its own output again.
        for (std::size_t i = first; i < pieces.size(); ++i) splitOnce(step, pieces[i], next);
        pieces.resize(first);
        pieces.insert(pieces.end(), next.begin(), next.end());
    }
}

void PreTokenizer::splitOnce(const Split& step, std::string_view text,
                             std::vector<std::string_view>& pieces) {
    // The text as alternating spans, each flagged as delimiter or not.
    struct Span {
        std::size_t start, end;
        bool delimiter;
    };
    std::vector<Span> spans;
    std::size_t from = 0;
    // The search moves on only because the pattern is never empty: literalPattern refuses that
    // when the section is read. Matches don't overlap: "--" in "---" matches once and leaves "-"
    // as a gap.
    for (std::size_t found = text.find(step.pattern); found != std::string_view::npos;
         found = text.find(step.pattern, from)) {
        // With `invert` the roles swap, so gaps become the delimiters and matches the content. Two
        // matches in a row leave no gap span: "a--b" split on "-" gives a, -, -, b.
        if (found > from) spans.push_back({from, found, step.invert});
        spans.push_back({found, found + step.pattern.size(), !step.invert});
        from = found + step.pattern.size();
    }
    if (from < text.size()) spans.push_back({from, text.size(), step.invert});

    // Pieces as [start, end) before the empty ones are dropped.
    std::vector<std::pair<std::size_t, std::size_t>> out;
    bool previousDelimiter = false;
    switch (step.behavior) {
        case Behavior::removed:
            // "a--b" becomes "a", "b".
            for (const Span& span : spans) {
                if (!span.delimiter) out.emplace_back(span.start, span.end);
            }
            break;
        case Behavior::isolated:
            for (const Span& span : spans) out.emplace_back(span.start, span.end);
            break;
        case Behavior::mergedWithPrevious:
            // A delimiter joins the piece before it, unless that piece is itself a delimiter.
            for (const Span& span : spans) {
                // "a--b" becomes "a-", "-", "b": the second delimiter finds a delimiter before it
                // and starts its own piece. A delimiter at the very start has nothing to join and
                // also stands alone.
                if (span.delimiter && !previousDelimiter && !out.empty()) {
                    out.back().second = span.end;
                } else {
                    out.emplace_back(span.start, span.end);
                }
                previousDelimiter = span.delimiter;
            }
            break;
        case Behavior::mergedWithNext:
            // The mirror image: walk backwards, a delimiter joins the piece after it.
            for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
                // "a--b" becomes "a", "-", "-b"; here the delimiter nearest the following text is
                // the one that joins it.
                if (span->delimiter && !previousDelimiter && !out.empty()) {
                    out.back().first = span->start;
                } else {
                    out.emplace_back(span->start, span->end);
                }
                previousDelimiter = span->delimiter;
            }
            // The backward walk collected pieces last to first, and callers expect text order.
            std::reverse(out.begin(), out.end());
            break;
        case Behavior::contiguous:
            // Adjacent spans of the same kind (runs of delimiters, or with `invert` runs of matches) become
            // one.
            for (std::size_t i = 0; i < spans.size(); ++i) {
                // "a--b" becomes "a", "--", "b". The first span always takes the other branch, so
                // `out` has a last element here.
                if (i > 0 && spans[i].delimiter == spans[i - 1].delimiter) {
                    out.back().second = spans[i].end;
                } else {
                    out.emplace_back(spans[i].start, spans[i].end);
                }
            }
            break;
    }
    for (const auto& [start, end] : out) {
        if (end > start) pieces.push_back(text.substr(start, end - start));
    }
}

}  // namespace nimbret
