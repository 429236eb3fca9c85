// Rank fusion: one fused score per unit from the ranked hit lists, one candidate per item, and the evidence
// each candidate's unit is judged against.

#include <algorithm>
#include <cmath>

#include "NimbretCore/recall/RecallStages.h"

namespace nimbret {

namespace {

// The place of a unit as the full-text keys name it: its item and its locator.
std::pair<std::string, std::string> placeKey(const Unit& unit) {
    // Names a unit by place rather than by ID, so two units with different IDs but the same item
    // and locator share one key.
    return {std::to_string(unit.itemID), unit.locator.storageKey()};
}

// Hit order must be kept, because fuse() takes an ID's rank from its position.
std::vector<std::int64_t> unitIDs(const std::vector<IndexStore::TextHit>& hits) {
    std::vector<std::int64_t> ids;
    ids.reserve(hits.size());
    for (const IndexStore::TextHit& hit : hits) ids.push_back(hit.unitID);
    return ids;
}

std::vector<std::int64_t> unitIDs(const std::vector<VectorIndex::Hit>& hits) {
    std::vector<std::int64_t> ids;
    ids.reserve(hits.size());
    for (const VectorIndex::Hit& hit : hits) ids.push_back(hit.id);
    return ids;
}

std::vector<double> scores(const std::vector<VectorIndex::Hit>& hits) {
    std::vector<double> out;
    out.reserve(hits.size());
    for (const VectorIndex::Hit& hit : hits) out.push_back(hit.score);
    return out;
}

// The cosine table and the per-kind statistics of the vector hits; the full-text keys are left to the caller.
Recall::Evidence vectorEvidence(const Query& query, const Recall::Hits& hits) {
    Recall::Evidence evidence;
    evidence.query = query;
    for (const auto* list : {&hits.text, &hits.image}) {
        // A unit present in both lists would keep its image score, since that list is read last.
        for (const VectorIndex::Hit& hit : *list) evidence.cosines[hit.id] = hit.score;
    }
    // Text and image scores get separate statistics, so zScore() measures a unit only against hits
    // of its own kind.
    evidence.text = Recall::Stages::meanAndDeviation(scores(hits.text));
    evidence.image = Recall::Stages::meanAndDeviation(scores(hits.image));
    return evidence;
}

void addFullTextKeys(Recall::Evidence& evidence, const std::vector<IndexStore::TextHit>& hits,
                     const std::unordered_map<std::int64_t, Unit>& units) {
    // `units` must cover the IDs of `hits`: a hit whose unit isn't in the map adds no key.
    for (const IndexStore::TextHit& hit : hits) {
        const auto unit = units.find(hit.unitID);
        if (unit != units.end()) evidence.fullTextKeys.insert(placeKey(unit->second));
    }
}

}  // namespace

// A new ID starts at 0 and is appended, so entries() runs in the order IDs were first seen. The
// index is taken before the append and is therefore the new entry's own. Use the reference at
// once, as adding another ID may move the entries.
double& Recall::FusedTable::operator[](std::int64_t unitID) {
    const auto [position, added] = positions_.try_emplace(unitID, entries_.size());
    if (added) entries_.emplace_back(unitID, 0.0);
    return entries_[position->second].second;
}

// The other units of an item can add at most half of its best unit's score: fused 0.03 with extra
// 0.02 gives 0.03 + 0.015 = 0.045.
double Recall::Candidate::aggregate() const {
    return fused + std::min(0.5 * fused, extra);
}

// A unit that no vector search returned, such as a full-text hit alone, counts as 0.
double Recall::Evidence::cosine(const Unit& unit) const {
    const auto found = cosines.find(unit.id);
    return found == cosines.end() ? 0 : found->second;
}

// With mean 0.4 and deviation 0.1, a cosine of 0.55 gives 1.5. A unit without a cosine gets 0, the
// same as an average hit.
double Recall::Evidence::zScore(const Unit& unit) const {
    const auto found = cosines.find(unit.id);
    if (found == cosines.end()) return 0;
    const Statistics& statistics = unit.kind == UnitKind::image ? image : text;
    return (found->second - statistics.mean) / statistics.deviation;
}

// The vector side matches by unit ID but the full-text side by place, so a full-text hit on
// another unit at the same place also counts.
bool Recall::Evidence::agreement(const Unit& unit) const {
    return cosines.contains(unit.id) && fullTextKeys.contains(placeKey(unit));
}

// Ranks start at 1, and an ID found in several lists sums its shares. With weight 1 and rrfK 60,
// first place in one list and third in another give 1/61 + 1/63, about 0.032.
void Recall::Stages::fuse(std::span<const std::int64_t> unitIDs, FusedTable& table, double weight) const {
    double rank = 0;
    for (const std::int64_t id : unitIDs) table[id] += weight / (recall_.settings_.rrfK + ++rank);
}

Recall::Statistics Recall::Stages::meanAndDeviation(std::span<const double> values) {
    // Below two values there is no spread to measure, and the n - 1 divisor further down would be
    // zero or wrap around; a deviation of 1 keeps zScore() defined.
    if (values.empty()) return {0, 1};
    if (values.size() == 1) return {values.front(), 1};
    double sum = 0;
    for (const double value : values) sum += value;
    const double mean = sum / static_cast<double>(values.size());
    double squares = 0;
    for (const double value : values) squares += (value - mean) * (value - mean);
    // A floor keeps standard scores finite when every hit scored alike.
    const double deviation = std::sqrt(squares / static_cast<double>(values.size() - 1));
    return {mean, std::max(deviation, 0.01)};
}

Recall::Candidates Recall::Stages::candidates(const Query& query, const Hits& hits,
                                              std::span<const std::int64_t> exclude) const {
    FusedTable fused;
    fuse(unitIDs(hits.text), fused, recall_.settings_.textWeight);
    fuse(unitIDs(hits.image), fused, recall_.settings_.imageWeight);
    fuse(unitIDs(hits.fullText), fused, recall_.settings_.fullTextWeight);

    Candidates out;
    out.evidence = vectorEvidence(query, hits);

    std::vector<std::int64_t> fusedIDs;
    fusedIDs.reserve(fused.entries().size());
    for (const auto& [id, score] : fused.entries()) fusedIDs.push_back(id);
    // One lookup serves both the full-text keys and the candidate table below.
    const std::unordered_map<std::int64_t, Unit> units = recall_.store_->units(fusedIDs);
    addFullTextKeys(out.evidence, hits.fullText, units);

    std::vector<std::int64_t> itemIDs;
    std::unordered_set<std::int64_t> seen;
    for (const std::int64_t id : fusedIDs) {
        const auto unit = units.find(id);
        // Several units can belong to one item, so each item ID is requested once.
        if (unit != units.end() && seen.insert(unit->second.itemID).second)
            itemIDs.push_back(unit->second.itemID);
    }
    const std::unordered_map<std::int64_t, Item> items = recall_.store_->items(itemIDs);
    // Nothing is filtered here: both sets travel with the candidates, and score() skips their
    // items.
    out.neverShown = recall_.store_->neverShown();
    out.excluded = std::unordered_set<std::int64_t>(exclude.begin(), exclude.end());

    // Units or items deleted since the searches are left out.
    std::unordered_map<std::int64_t, std::size_t> positions;
    for (const auto& [id, score] : fused.entries()) {
        const auto unit = units.find(id);
        if (unit == units.end()) continue;
        const auto item = items.find(unit->second.itemID);
        if (item == items.end()) continue;
        const auto [position, added] = positions.try_emplace(item->first, out.table.size());
        if (added) {
            out.table.push_back(Candidate{item->second, unit->second, score, 0});
            continue;
        }
        Candidate& candidate = out.table[position->second];
        // The first of two equally scored units stays.
        if (score > candidate.fused) {
            // The displaced best unit leaves a tenth of its score behind. Unit scores 0.03, 0.02
            // and 0.05 for one item end as fused 0.05 and extra 0.002 + 0.003 = 0.005.
            candidate.extra += 0.1 * candidate.fused;
            candidate.unit = unit->second;
            candidate.fused = score;
        } else {
            candidate.extra += 0.1 * score;
        }
    }
    return out;
}

// The focus hits are not fused and add no candidates; they only supply evidence for judging those
// already found. Only full-text hits need their units loaded, since cosines are keyed by unit ID.
Recall::Evidence Recall::Stages::focusEvidence(const Query& focusQuery, const Hits& hits) const {
    Evidence evidence = vectorEvidence(focusQuery, hits);
    addFullTextKeys(evidence, hits.fullText, recall_.store_->units(unitIDs(hits.fullText)));
    return evidence;
}

}  // namespace nimbret
