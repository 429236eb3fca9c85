#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NimbretCore/records/Features.h"
#include "NimbretCore/records/Item.h"
#include "NimbretCore/records/MatchedLine.h"
#include "NimbretCore/records/PassageEvidence.h"
#include "NimbretCore/records/Unit.h"
#include "platform/json/Json.h"

namespace nimbret {

// One ranked suggestion of a recall answer: an item, its best unit, why and how it was scored. Identified
// by its item's identifier; equal and hashed over all ten members (an absent optional equals only an absent
// one).
//
// JSON: an object of the members in declaration order; the first seven are always written and required,
// "line", "evidence" and "ambientEligible" are written only when present and may be missing or null.
struct Suggestion {
    Item item;
    // The unit that the reason, snippet and matched line speak of.
    Unit unit;
    std::string reason;
    std::string snippet;
    double score = 0;
    // A logistic estimate between 0 and 1.
    double confidence = 0;
    Features features;
    // The line of the unit's text that answers a detected question.
    std::optional<MatchedLine> line;
    // Supporting passages, filled in by passage refinement.
    std::optional<PassageEvidence> evidence;
    // Absent in a pull answer; in an ambient one, whether the suggestion stood among the first three of the
    // ranked list before the final selection.
    std::optional<bool> ambientEligible;

    std::int64_t id() const { return item.id; }

    bool operator==(const Suggestion&) const = default;
};

namespace json {
template <>
struct Coder<Suggestion> {
    static Json encode(const Suggestion& value);
    static Suggestion decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

template <>
struct std::hash<nimbret::Suggestion> {
    std::size_t operator()(const nimbret::Suggestion& s) const noexcept {
        return nimbret::hashValues(s.item, s.unit, s.reason, s.snippet, s.score, s.confidence, s.features,
                                   s.line, s.evidence, s.ambientEligible);
    }
};
