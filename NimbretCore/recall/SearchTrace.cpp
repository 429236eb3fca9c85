/*
 * Sums the embedding times of one search under a lock and maps a set of timings to and from JSON.
 * Steps running side by side may add to the same trace. Readers get a copy taken under that lock,
 * never a half-updated set.
 */
#include "NimbretCore/recall/SearchTrace.h"

#include "platform/json/Fields.h"

namespace nimbret {

const TaskLocal<std::shared_ptr<SearchTrace>> SearchTrace::current;

void SearchTrace::addEmbeddingQueueMilliseconds(double milliseconds) {
    std::lock_guard lock(mutex_);
    // Adds instead of assigning: two waits of 3 ms and 4 ms are reported as 7.
    timings_.embeddingQueueMilliseconds += milliseconds;
}

void SearchTrace::addEmbeddingMilliseconds(double milliseconds) {
    std::lock_guard lock(mutex_);
    timings_.embeddingMilliseconds += milliseconds;
}

// Only the two embedding fields can differ from 0 here, since nothing in the class writes the
// other five.
SearchTimings SearchTrace::timings() const {
    std::lock_guard lock(mutex_);
    return timings_;
}

namespace json {

constexpr auto searchTimingsFields = std::tuple{
    json::field("preparationMilliseconds", &SearchTimings::preparationMilliseconds),
    json::field("embeddingQueueMilliseconds", &SearchTimings::embeddingQueueMilliseconds),
    json::field("embeddingMilliseconds", &SearchTimings::embeddingMilliseconds),
    json::field("vectorMilliseconds", &SearchTimings::vectorMilliseconds),
    json::field("fullTextMilliseconds", &SearchTimings::fullTextMilliseconds),
    json::field("rankingMilliseconds", &SearchTimings::rankingMilliseconds),
    json::field("totalMilliseconds", &SearchTimings::totalMilliseconds),
};

Json Coder<SearchTimings>::encode(const SearchTimings& value) {
    return encodeFields(value, searchTimingsFields);
}

SearchTimings Coder<SearchTimings>::decode(const Json& value) {
    return decodeFields<SearchTimings>(value, searchTimingsFields);
}

}  // namespace json

}  // namespace nimbret
