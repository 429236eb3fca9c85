#include "NimbretCore/recall/SearchTrace.h"

namespace nimbret {

const TaskLocal<std::shared_ptr<SearchTrace>> SearchTrace::current;

void SearchTrace::addEmbeddingQueueMilliseconds(double milliseconds) {
    std::lock_guard lock(mutex_);
    timings_.embeddingQueueMilliseconds += milliseconds;
}

void SearchTrace::addEmbeddingMilliseconds(double milliseconds) {
    std::lock_guard lock(mutex_);
    timings_.embeddingMilliseconds += milliseconds;
}

SearchTimings SearchTrace::timings() const {
    std::lock_guard lock(mutex_);
    return timings_;
}

namespace json {

Json Coder<SearchTimings>::encode(const SearchTimings& value) {
    Json object = Json::object();
    put(object, "preparationMilliseconds", value.preparationMilliseconds);
    put(object, "embeddingQueueMilliseconds", value.embeddingQueueMilliseconds);
    put(object, "embeddingMilliseconds", value.embeddingMilliseconds);
    put(object, "vectorMilliseconds", value.vectorMilliseconds);
    put(object, "fullTextMilliseconds", value.fullTextMilliseconds);
    put(object, "rankingMilliseconds", value.rankingMilliseconds);
    put(object, "totalMilliseconds", value.totalMilliseconds);
    return object;
}

SearchTimings Coder<SearchTimings>::decode(const Json& value) {
    SearchTimings timings;
    timings.preparationMilliseconds = required<double>(value, "preparationMilliseconds");
    timings.embeddingQueueMilliseconds = required<double>(value, "embeddingQueueMilliseconds");
    timings.embeddingMilliseconds = required<double>(value, "embeddingMilliseconds");
    timings.vectorMilliseconds = required<double>(value, "vectorMilliseconds");
    timings.fullTextMilliseconds = required<double>(value, "fullTextMilliseconds");
    timings.rankingMilliseconds = required<double>(value, "rankingMilliseconds");
    timings.totalMilliseconds = required<double>(value, "totalMilliseconds");
    return timings;
}

}  // namespace json

}  // namespace nimbret
