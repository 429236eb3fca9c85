#include "NimbretCore/recall/Query.h"

#include <algorithm>
#include <unordered_set>

#include "platform/json/Fields.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"
#include "platform/text/Normalization.h"

namespace nimbret {

namespace {

// The lowercased members of `words` that have at least 3 characters, appended to `out` in order.
void appendMatchable(const std::vector<std::string>& words, std::vector<std::string>& out) {
    for (const std::string& word : words) {
        std::string lower = lowercased(word);
        if (characterCount(lower) >= 3) out.push_back(std::move(lower));
    }
}

}  // namespace

std::string Query::fullText() const {
    struct Term {
        std::string text;
        std::string composed;  // the canonical composition: the key of equality and order
    };
    std::vector<Term> terms;
    std::unordered_set<std::string> seen;
    for (const auto* list : {&entities, &contextEntities, &identifiers, &rareTerms}) {
        for (const std::string& word : *list) {
            // A quote would end the phrase early; SQLite reads the expression as a C string, so a NUL would
            // cut it off inside the phrase.
            std::string spaced = word;
            std::replace_if(
                spaced.begin(), spaced.end(), [](char c) { return c == '"' || c == '\0'; }, ' ');
            std::string text(trimmed(spaced, CharacterClass::spacesAndTabs));
            if (characterCount(text) < 2) continue;
            std::string composed = nfcNormalized(text);
            if (!seen.insert(composed).second) continue;
            terms.push_back({std::move(text), std::move(composed)});
        }
    }
    // UTF-8 bytes order as their code points do.
    std::sort(terms.begin(), terms.end(),
              [](const Term& a, const Term& b) { return a.composed < b.composed; });
    std::string expression;
    for (const Term& term : terms) {
        if (!expression.empty()) expression += " OR ";
        expression += '"';
        expression += term.text;
        expression += '"';
    }
    return expression;
}

std::vector<std::string> Query::matchable() const {
    std::vector<std::string> out;
    appendMatchable(entities, out);
    appendMatchable(identifiers, out);
    return out;
}

std::vector<std::string> Query::contextMatchable() const {
    std::vector<std::string> out;
    appendMatchable(contextEntities, out);
    return out;
}

Query::Summary Query::summary() const {
    Summary out;
    out.entities = entities;
    out.entities.insert(out.entities.end(), contextEntities.begin(), contextEntities.end());
    out.entities.insert(out.entities.end(), identifiers.begin(), identifiers.end());
    out.rareTerms = rareTerms;
    out.denseCharacters = static_cast<std::int64_t>(characterCount(dense));
    return out;
}

namespace json {

constexpr auto querySummaryFields = std::tuple{
    json::field("entities", &Query::Summary::entities),
    json::field("rareTerms", &Query::Summary::rareTerms),
    json::field("denseCharacters", &Query::Summary::denseCharacters),
};

Json Coder<Query::Summary>::encode(const Query::Summary& value) {
    return encodeFields(value, querySummaryFields);
}

Query::Summary Coder<Query::Summary>::decode(const Json& value) {
    return decodeFields<Query::Summary>(value, querySummaryFields);
}

}  // namespace json

}  // namespace nimbret
