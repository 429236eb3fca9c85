#pragma once

#include <memory>
#include <mutex>
#include <string_view>

#include "platform/concurrency/Clock.h"
#include "platform/concurrency/ContinuousClock.h"
#include "platform/concurrency/JobContext.h"
#include "platform/json/Json.h"

namespace nimbret {

// Where the milliseconds of one typed search went. Each field starts at 0. The fields overlap and need not
// add up: ranking includes model time that the embedding fields count too, and the total includes
// everything.
//
// JSON: an object of the seven fields, all required.
struct SearchTimings {
    // The typed search's own preparation and the recall's query building.
    double preparationMilliseconds = 0;
    // Waiting for the embedding model, over every use of it.
    double embeddingQueueMilliseconds = 0;
    // Running the embedding model, over every use of it.
    double embeddingMilliseconds = 0;
    double vectorMilliseconds = 0;
    double fullTextMilliseconds = 0;
    // From the ranking start of the recall run to its end.
    double rankingMilliseconds = 0;
    // From the creation of the trace to its finish.
    double totalMilliseconds = 0;

    bool operator==(const SearchTimings&) const = default;
};

// The timings of one typed search in progress, shared by the steps of that search. The steps add their
// durations to the trace bound to the current job, when there is one; without one they do nothing. Safe for
// concurrent use: `mutex_` is held only for one addition or copy.
class SearchTrace {
  public:
    // A trace started now by `clock`, which also tells the time of each finish.
    explicit SearchTrace(const Clock& clock = systemClock()) : clock_(clock), started_(clock.now()) {}

    // The trace of the typed search the current job belongs to: bound by the engine for the whole run of a
    // typed search (`auto binding = SearchTrace::current.bind(trace);`) and seen by the jobs that run
    // spawns; empty elsewhere.
    static const TaskLocal<std::shared_ptr<SearchTrace>> current;

    ContinuousClock::time_point started() const { return started_; }

    // Each adds to what was measured so far.
    void addPreparationMilliseconds(double milliseconds);
    void addEmbeddingQueueMilliseconds(double milliseconds);
    void addEmbeddingMilliseconds(double milliseconds);
    void addVectorMilliseconds(double milliseconds);
    void addFullTextMilliseconds(double milliseconds);
    void addRankingMilliseconds(double milliseconds);

    // The timings so far.
    SearchTimings timings() const;

    // Sets the total to the milliseconds from the start to now, writes the search log line "Search <label>:
    // prepare …ms, model wait …ms, model …ms, vectors …ms, full text …ms, ranking …ms, total …ms" (six
    // decimals, all public, info level) and gives the timings. May be called again; each call recomputes
    // the total and logs. Never fails.
    SearchTimings finish(std::string_view label);

  private:
    void add(double SearchTimings::*field, double milliseconds);

    const Clock& clock_;
    const ContinuousClock::time_point started_;
    mutable std::mutex mutex_;
    SearchTimings timings_;  // guarded by mutex_
};

namespace json {
template <>
struct Coder<SearchTimings> {
    static Json encode(const SearchTimings& value);
    static SearchTimings decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
