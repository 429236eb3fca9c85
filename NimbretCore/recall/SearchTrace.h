#pragma once

#include <memory>
#include <mutex>

#include "platform/concurrency/ContinuousClock.h"
#include "platform/concurrency/JobContext.h"
#include "platform/json/Json.h"

namespace nimbret {

// Where the milliseconds of one typed search went. Each field starts at 0.
struct SearchTimings {
    double preparationMilliseconds = 0;
    double embeddingQueueMilliseconds = 0;
    double embeddingMilliseconds = 0;
    double vectorMilliseconds = 0;
    double fullTextMilliseconds = 0;
    double rankingMilliseconds = 0;
    double totalMilliseconds = 0;

    bool operator==(const SearchTimings&) const = default;
};

// The timings of one typed search in progress, shared by the steps of that search. Safe for concurrent use.
class SearchTrace {
  public:
    explicit SearchTrace(ContinuousClock::time_point started = ContinuousClock::now()) : started_(started) {}

    // The trace of the typed search the current job belongs to: bound for the whole run of a typed search
    // (`auto binding = SearchTrace::current.bind(trace);`), empty elsewhere.
    static const TaskLocal<std::shared_ptr<SearchTrace>> current;

    ContinuousClock::time_point started() const { return started_; }

    // Adds to what the embedding scheduler measured so far.
    void addEmbeddingQueueMilliseconds(double milliseconds);
    void addEmbeddingMilliseconds(double milliseconds);

    SearchTimings timings() const;

  private:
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
