#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json/Json.h"

namespace nimbret {

// What a snapshot asks for: one dense text that is embedded as the query vector, and short lists of exact
// words (names, identifiers, rare words) that drive the full-text search, the entity boosts and the
// recall-intent feature. Made by QueryBuilder::build; a plain value, equal when all six members are.
struct Query {
    // What a query was made of, as a reply carries it. JSON: an object of the three members, all required.
    struct Summary {
        // The entities, then the context entities, then the identifiers, each in its own order.
        std::vector<std::string> entities;
        std::vector<std::string> rareTerms;
        // The characters (extended grapheme clusters) of the dense text.
        std::int64_t denseCharacters = 0;

        bool operator==(const Summary&) const = default;
    };

    // The embedded text, at most 2001 characters.
    std::string dense;
    // Names from what the user works on (selection, focused text, window title) and the recipients' names: at
    // most 12, distinct, in order of first occurrence.
    std::vector<std::string> entities;
    // Names of the visible text that are not already entities: at most 8, distinct.
    std::vector<std::string> contextEntities;
    // Phone numbers, postal addresses, e-mail addresses and reference codes: at most 8, distinct.
    std::vector<std::string> identifiers;
    // Lowercase words that few indexed text units hold: at most 8, rarest first.
    std::vector<std::string> rareTerms;
    // Whether the user's text asks to find or recall something.
    bool recallIntent = false;

    bool operator==(const Query&) const = default;

    // The full-text expression: every term of the entities, context entities, identifiers and rare terms
    // becomes one quoted phrase, joined with " OR ", so a unit holding any of them matches. In each term
    // double quotes and NUL characters become spaces, spaces and tabs are trimmed, and a term of fewer than 2
    // characters is dropped; canonically equivalent terms count once (the first stays); the phrases are
    // sorted by the code points of their canonical compositions. No user text can add an operator, a column
    // filter or a prefix query, and the expression always parses. Empty when no term is left.
    std::string fullText() const;

    // The entities followed by the identifiers, lowercased, those of at least 3 characters, in order,
    // duplicates included.
    std::vector<std::string> matchable() const;

    // The context entities lowercased, those of at least 3 characters, in order.
    std::vector<std::string> contextMatchable() const;

    // The summary of this query: every list element unchanged, nothing merged.
    Summary summary() const;
};

namespace json {
template <>
struct Coder<Query::Summary> {
    static Json encode(const Query::Summary& value);
    static Query::Summary decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
