// The reason and snippet texts of a suggestion.

#include <memory>
#include <vector>

#include "NimbretCore/recall/RecallStages.h"
#include "platform/foundation/DateFormatter.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

constexpr std::string_view separator = " \u00b7 ";
constexpr std::string_view ellipsis = "\u2026";
constexpr std::size_t snippetLength = 160;
constexpr std::size_t leadIn = 60;

std::string why(const Item& item, const Unit& unit, const std::optional<std::string>& entity,
                const Query& query) {
    if (entity) {
        for (const auto* list : {&query.entities, &query.contextEntities, &query.identifiers}) {
            for (const std::string& name : *list) {
                if (lowercased(name) == *entity) return "Mentions " + name;
            }
        }
        return "Mentions " + *entity;
    }
    // Nothing stands between text and title, so a term across the seam counts.
    const std::string haystack = lowercased(unit.text) + item.title;
    for (const std::string& term : query.rareTerms) {
        if (haystack.find(term) != std::string::npos) return "Also about \u201c" + term + "\u201d";
    }
    return unit.kind == UnitKind::image ? "Looks related" : "Related";
}

// One formatter per thread, made again when the locale or time zone changed: making one loads the locale's
// calendar data, which would cost more than the rest of a reason.
const DateFormatter& monthFormatter() {
    thread_local std::unique_ptr<DateFormatter> formatter;
    if (!formatter || !formatter->isCurrent()) formatter = std::make_unique<DateFormatter>("MMMM yyyy");
    return *formatter;
}

std::string when(const Item& item) {
    const DateFormatter& month = monthFormatter();
    if (item.lastUsed && *item.lastUsed > item.modified) return "last opened " + month.string(*item.lastUsed);
    return "from " + month.string(item.modified);
}

}  // namespace

std::string Recall::Stages::reason(const Item& item, const Unit& unit,
                                   const std::optional<std::string>& entity, const Query& query) {
    std::string out = why(item, unit, entity, query);
    out += separator;
    out += when(item);
    if (const auto page = unit.locator.pageNumber()) {
        out += separator;
        out += "page " + std::to_string(*page);
    }
    return out;
}

std::string Recall::Stages::snippet(std::string_view text, const std::optional<std::string>& term) {
    const std::string collapsed = nimbret::collapsed(text, CharacterClass::whiteSpace);
    const std::vector<std::size_t> boundaries = characterBoundaries(collapsed);
    const std::size_t count = boundaries.size() - 1;
    if (count <= snippetLength) return collapsed;
    const auto slice = [&](std::size_t from, std::size_t to) {
        return std::string_view(collapsed).substr(boundaries[from], boundaries[to] - boundaries[from]);
    };

    const std::optional<std::size_t> found = term ? findIgnoringCase(collapsed, *term) : std::nullopt;
    if (!found) return std::string(slice(0, snippetLength)) + std::string(ellipsis);
    // The character that holds the occurrence's first byte, so the window never starts inside a character.
    const std::size_t at = characterIndexOfByte(collapsed, *found);
    const std::size_t start = at > leadIn ? at - leadIn : 0;
    const std::size_t end = std::min(count, start + snippetLength);
    std::string out;
    if (start > 0) out += ellipsis;
    out += slice(start, end);
    if (end < count) out += ellipsis;
    return out;
}

}  // namespace nimbret
