/*
 * Turns typed text into a recall request and runs it on a copy of the recall with its own ranking
 * settings. The text is trimmed and cut first, since an empty one ends the run before the store is
 * touched. The switched-off sources then become a list of item identifiers, which travels in the
 * request beside a snapshot holding the text as its selection. Cancellation is checked before and
 * after those reads.
 */
#include "NimbretCore/recall/Search.h"

#include <algorithm>
#include <string>
#include <vector>

#include "NimbretCore/recall/QueryBuilder.h"
#include "NimbretCore/recall/RecallRequest.h"
#include "NimbretCore/records/ContextSnapshot.h"
#include "NimbretCore/records/ItemKind.h"
#include "NimbretCore/records/SearchTrace.h"
#include "platform/concurrency/ContinuousClock.h"
#include "platform/concurrency/JobContext.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"

namespace nimbret {

RankingSettings Search::relevanceOnly(RankingSettings settings) {
    settings.recentWeight = 1.0;
    settings.recentMessageWeight = 1.0;
    settings.olderWeight = 1.0;
    // At 1, respond reads no vectors and diversified skips similarities, but its factor for
    // folders already used still applies.
    settings.diversity = 1.0;
    return settings;
}

RecallResponse Search::run(const SearchRequest& request, const SourceSettings& sources, Date now) const {
    checkCancellation();
    const auto started = ContinuousClock::now();
    // Trimming comes before the cut, so leading blanks use up none of the allowed characters.
    const std::string text(
        characterPrefix(trimmed(request.text, CharacterClass::whitespacesAndNewlines), maximumCharacters));
    if (text.empty()) return RecallResponse{};

    std::vector<std::int64_t> excluded;
    // An item found by several reads is listed more than once; the recall turns the list into a
    // set.
    const auto append = [&](const std::vector<std::int64_t>& ids) {
        excluded.insert(excluded.end(), ids.begin(), ids.end());
    };
    IndexStore& store = *recall_.store();
    if (!sources.excludes.empty()) append(store.itemIDs(sources.excludes));
    if (!sources.excludedKinds.empty()) append(store.itemIDs(sources.excludedKinds));
    if (!sources.notes) append(store.itemIDs(ItemSource::notes));
    if (!sources.messages) append(store.itemIDs(ItemSource::messages));
    if (auto trace = SearchTrace::current.get())
        trace->addPreparationMilliseconds(millisecondsBetween(started, ContinuousClock::now()));
    checkCancellation();

    const Recall recall = recall_.rankingWith(relevanceOnly(recall_.settings()));

    ContextSnapshot snapshot;
    // The prefix goes before the text as typed, not before its cleaned form.
    snapshot.selection = characterCount(QueryBuilder::clean(text)) <= shortTextCharacters
                             ? std::string(shortTextPrefix) + text
                             : text;
    snapshot.origin = ContextSnapshot::Origin::text;
    snapshot.capturedAt = Date::now();

    RecallRequest recallRequest;
    recallRequest.context = std::move(snapshot);
    recallRequest.trigger = Trigger::pull;
    // A limit of 0 becomes 1 and one of 500 becomes 20, so the final selection never sees a limit
    // below 1.
    recallRequest.limit = std::clamp(request.limit, minimumLimit, maximumLimit);
    recallRequest.exclude = std::move(excluded);
    return recall.run(recallRequest, now);
}

}  // namespace nimbret
