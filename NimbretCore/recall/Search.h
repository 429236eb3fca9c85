#pragma once

#include <cstddef>
#include <string_view>

#include "NimbretCore/indexing/SourceSettings.h"
#include "NimbretCore/recall/RankingSettings.h"
#include "NimbretCore/recall/Recall.h"
#include "NimbretCore/recall/RecallResponse.h"
#include "NimbretCore/recall/SearchRequest.h"
#include "platform/foundation/Date.h"

namespace nimbret {

// A typed search: the typed text dressed up as the selection of a text snapshot and run through a copy of
// the recall pipeline that leaves out the items the source settings exclude and ranks by relevance alone (no
// recency weighting, no diversity in the final selection). Made for one call; several may run at once, each
// with its own copy of the recall, which shares the engine's store, vector index, embedder and caches.
class Search {
  public:
    // The most characters of a typed text that are searched.
    static constexpr std::size_t maximumCharacters = 4000;
    // A text that has at most this many characters once cleaned gets `shortTextPrefix`, so that it still
    // makes a dense query.
    static constexpr std::size_t shortTextCharacters = 11;
    static constexpr std::string_view shortTextPrefix = "Anything about ";
    // The range the request's limit is clamped to.
    static constexpr std::int64_t minimumLimit = 1;
    static constexpr std::int64_t maximumLimit = 20;

    explicit Search(Recall recall) : recall_(std::move(recall)) {}

    const Recall& recall() const { return recall_; }

    // `settings` with recency weighting and the diversity term switched off (recentWeight,
    // recentMessageWeight, olderWeight and diversity 1); the other parameters keep their values.
    static RankingSettings relevanceOnly(RankingSettings settings);

    // Searches the request's text, trimmed of white space and line breaks and cut to maximumCharacters:
    // - an empty text gives at once the empty response (no suggestions, an empty query summary, 0
    //   milliseconds, no timings), reading nothing;
    // - otherwise the items under `sources.excludes`, of `sources.excludedKinds`, and of Notes and Messages
    //   when they are off are read from the store, one read each, and excluded; the time so far is added to
    //   the bound SearchTrace's preparation; and the recall copy with relevanceOnly settings runs at `now` a
    //   pull request for a text snapshot (origin text, captured at the current date) whose selection is the
    //   text, prefixed when short, with the request's limit clamped to minimumLimit...maximumLimit.
    // The request's token is not read. Throws CancellationError when the job is cancelled before the
    // exclusion reads or after them (the recall does not start then), the store's DatabaseError of a failed
    // read, and whatever Recall::run throws.
    RecallResponse run(const SearchRequest& request, const SourceSettings& sources, Date now) const;

  private:
    Recall recall_;
};

}  // namespace nimbret
