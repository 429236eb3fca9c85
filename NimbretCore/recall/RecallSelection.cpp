// The last choice of a run: repeats removed, evidence of whole units, and a selection that keeps one folder
// or conversation from filling the list.

#include <algorithm>
#include <exception>
#include <limits>

#include "NimbretCore/recall/RecallStages.h"
#include "platform/concurrency/JobContext.h"
#include "platform/text/UTF16.h"

namespace nimbret {

namespace {

// Both branches of respond end with at most this many, so diversified never compares more than 24
// suggestions with each other.
constexpr std::size_t keptSuggestions = 24;
// respondable counts up to the same number that respond cuts to. If the two differed, respond
// would either receive too few suggestions or have some built for nothing.
constexpr std::size_t refinedSuggestions = 48;
// The factor of a suggestion whose folder or conversation is already among those chosen.
constexpr double usedGroupFactor = 0.85;

// The maps have different keys: passage vectors go by item, unit vectors by unit. The pointer
// leads into one of the maps, so it holds only while that map lives and keeps the entry.
const std::vector<float>* vectorOf(const Suggestion& suggestion, const Recall::Stages::VectorMap& unitVectors,
                                   const Recall::Stages::VectorMap& passageVectors) {
    if (const auto found = passageVectors.find(suggestion.item.id); found != passageVectors.end()) {
        return &found->second;
    }
    if (const auto found = unitVectors.find(suggestion.unit.id); found != unitVectors.end())
        return &found->second;
    return nullptr;
}

// Whether the text unit of a chat message repeats the text of one already `seen` in the same chat; adds it
// to `seen` otherwise. Other units never repeat.
bool repeatsMessage(const Item& item, const Unit& unit, std::unordered_set<std::string>& seen) {
    // Leaves before `seen` is touched, so a picture in a chat neither counts as a repeat nor makes
    // a later text one.
    if (unit.kind != UnitKind::text || !item.message) return false;
    std::string key = std::to_string(item.message->chatID);
    // The zero byte ends the chat number. Without it, chat 1 with the text "23 ok" and chat 12
    // with "3 ok" would both give the key "123 ok".
    key += '\0';
    key += unit.text;
    // One insert both tests and records: its second value is false when the key was there already.
    return !seen.insert(std::move(key)).second;
}

}  // namespace

// The first of several equal messages stays and the order is kept, so a list sorted by score keeps
// the best scored copy.
std::vector<Suggestion> Recall::Stages::withoutRepeatedMessages(std::vector<Suggestion> suggestions) {
    std::unordered_set<std::string> seen;
    std::vector<Suggestion> out;
    out.reserve(suggestions.size());
    for (Suggestion& suggestion : suggestions) {
        if (!repeatsMessage(suggestion.item, suggestion.unit, seen)) out.push_back(std::move(suggestion));
    }
    return out;
}

// Walks the entries as respond will later see them. With two repeats among the first 50 entries
// and no reader, the 48th distinct one is at index 49 and the result is 50.
std::size_t Recall::Stages::respondable(const std::vector<Scored>& scored) const {
    if (!recall_.embedder_->supportsPassageRefinement()) return scored.size();
    std::unordered_set<std::string> seen;
    std::size_t refined = 0;
    for (std::size_t i = 0; i < scored.size(); ++i) {
        const Candidate& candidate = scored[i].candidate;
        // With a reader every entry counts, since respond then drops no repeats before its cut.
        if (recall_.messages_ || !repeatsMessage(candidate.item, candidate.unit, seen)) ++refined;
        if (refined == refinedSuggestions) return i + 1;
    }
    return scored.size();
}

std::vector<Suggestion> Recall::Stages::withWholeUnitEvidence(std::vector<Suggestion> suggestions) const {
    std::vector<IndexStore::ItemUnit> pairs;
    pairs.reserve(suggestions.size());
    for (const Suggestion& suggestion : suggestions) pairs.push_back({suggestion.item, suggestion.unit});
    // Asks for the whole list at once, before the cap, so later suggestions can take the places of
    // those that are gone.
    const std::unordered_set<std::int64_t> visible = recall_.store_->visibleUnits(pairs);

    std::vector<Suggestion> out;
    for (Suggestion& suggestion : suggestions) {
        // The cap counts what was kept, not what was looked at: when 5 of the first 29 are gone,
        // the other 24 fill the list.
        if (out.size() == keptSuggestions) break;
        if (!visible.contains(suggestion.unit.id)) continue;
        const Unit& unit = suggestion.unit;
        // Suggestions that fail this test still go on to the result, with the evidence they came
        // with.
        if (unit.kind == UnitKind::text && suggestion.item.kind != ItemKind::image && !unit.text.empty()) {
            PassageEvidence::Source source;
            source.itemID = suggestion.item.id;
            source.unitID = unit.id;
            source.modified = suggestion.item.modified;
            source.utf16Location = 0;
            source.utf16Length = static_cast<std::int64_t>(utf16Length(unit.text));
            suggestion.evidence = PassageEvidence{unit.text, {source}, suggestion.features.cosine};
        }
        // The move comes last because `unit` refers into the suggestion and the evidence is copied
        // from it.
        out.push_back(std::move(suggestion));
    }
    return out;
}

double Recall::Stages::similarity(const Suggestion& a, const Suggestion& b, const VectorMap& unitVectors,
                                  const VectorMap& passageVectors) {
    const std::vector<float>* x = vectorOf(a, unitVectors, passageVectors);
    const std::vector<float>* y = vectorOf(b, unitVectors, passageVectors);
    // A missing vector counts as unrelated, so it brings no penalty.
    if (!x || !y) return 0;
    float sum = 0;
    // A passage vector may meet a unit vector here; the shorter length keeps the loop inside both.
    const std::size_t n = std::min(x->size(), y->size());
    // Nothing is divided by the lengths, so the sum is a cosine only for vectors of unit length.
    for (std::size_t i = 0; i < n; ++i) sum += (*x)[i] * (*y)[i];
    return sum;
}

// Greedy: each round values all suggestions not yet taken anew, because both the used folders and
// the closest chosen one change with every choice.
std::vector<Suggestion> Recall::Stages::diversified(const std::vector<Suggestion>& suggestions,
                                                    std::int64_t limit, const VectorMap& unitVectors,
                                                    const VectorMap& passageVectors) const {
    std::vector<Suggestion> chosen;
    if (limit < 1) return chosen;
    const double lambda = recall_.settings_.diversity;
    // Keeps the values finite when every score is 0.
    const double reference =
        suggestions.empty() ? 1 : std::max(suggestions.front().score, std::numeric_limits<double>::min());
    std::vector<bool> taken(suggestions.size(), false);
    std::unordered_set<std::string> usedGroups;
    while (static_cast<std::int64_t>(chosen.size()) < limit) {
        std::optional<std::size_t> best;
        double bestValue = 0;
        for (std::size_t k = 0; k < suggestions.size(); ++k) {
            if (taken[k]) continue;
            const Suggestion& candidate = suggestions[k];
            const std::string group = candidate.item.folder();
            // This factor applies at diversity 1 too: after a first choice scored 1.0, one of 0.9
            // from the same folder counts 0.765 and loses to one of 0.8 from elsewhere.
            const double g = !group.empty() && usedGroups.contains(group) ? usedGroupFactor : 1;
            double value = g * lambda * candidate.score / reference;
            if (lambda != 1) {
                // The closest of those chosen; 0 before the first choice.
                double t = chosen.empty() ? 0 : -std::numeric_limits<double>::infinity();
                for (const Suggestion& earlier : chosen) {
                    t = std::max(t, similarity(candidate, earlier, unitVectors, passageVectors));
                }
                // At lambda 0.7, a score ratio of 0.9 in a used folder with t 0.95 gives 0.5355 -
                // 0.285 = 0.2505, while 0.8 from a new folder with t 0.2 gives 0.56 - 0.06 = 0.5
                // and wins. A negative t raises the value.
                value -= t * (1 - lambda);
            }
            // Values can be negative, so the first one is accepted whatever it is instead of being
            // compared with 0. The strict comparison leaves a tie to the earlier suggestion.
            if (!best || value > bestValue) {
                best = k;
                bestValue = value;
            }
        }
        // Reached when the limit exceeds the number of suggestions and all are taken.
        if (!best) break;
        taken[*best] = true;
        const std::string group = suggestions[*best].item.folder();
        // Items without a folder are not treated as one group, so they never lower each other's
        // value.
        if (!group.empty()) usedGroups.insert(group);
        chosen.push_back(suggestions[*best]);
    }
    return chosen;
}

RecallResponse Recall::Stages::respond(std::vector<Suggestion> suggestions, const Ending& run) const {
    // The passage selector tells repeated messages apart by their threads; without a reader they look alike.
    if (!recall_.messages_) suggestions = withoutRepeatedMessages(std::move(suggestions));
    std::vector<Suggestion> kept;
    if (recall_.embedder_->supportsPassageRefinement()) {
        // Cuts after the repeats are gone, so they use up none of the 48 places.
        if (suggestions.size() > refinedSuggestions) suggestions.resize(refinedSuggestions);
        kept =
            recall_.passages_->select(suggestions, run.queryVector, *recall_.embedder_, *recall_.store_,
                                      recall_.messages_.get(), run.excluded, run.question, terms(run.query));
        if (kept.size() > keptSuggestions) kept.resize(keptSuggestions);
    } else {
        kept = withWholeUnitEvidence(std::move(suggestions));
    }

    // At diversity 1 similarities weigh nothing, so the vectors are not read (a typed search's case).
    VectorMap unitVectors;
    VectorMap passageVectors;
    if (recall_.settings_.diversity != 1) {
        std::vector<std::int64_t> unitIDs;
        for (const Suggestion& suggestion : kept) unitIDs.push_back(suggestion.unit.id);
        try {
            // When this throws, the assignment does not happen and the map stays empty; similarity
            // is then 0 for any pair in which one side lacks a cached passage vector.
            unitVectors = recall_.store_->vectors(unitIDs);
        } catch (const std::exception&) {
            // Without stored vectors only cached passages tell suggestions apart.
        }
        passageVectors = recall_.passages_->cachedVectors(kept);
    }
    std::vector<Suggestion> chosen = diversified(kept, run.limit, unitVectors, passageVectors);

    // Comes after the reads and the selection, so a job cancelled during them ends with the error
    // and not with a response.
    checkCancellation();
    RecallResponse response;
    response.suggestions = std::move(chosen);
    response.query = run.query.summary();
    response.milliseconds = millisecondsBetween(run.started, recall_.clock_->now());
    return response;
}

}  // namespace nimbret
