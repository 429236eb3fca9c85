/*
 * Collects the durations of one search's steps under a mutex and reports them in a log line. The
 * adders go through one shared helper and may be called from several threads; finish then fills in
 * the total and logs from a copy. The timings also convert to and from JSON through a field table.
 */
#include "NimbretCore/records/SearchTrace.h"

#include <cstdio>
#include <string>

#include "platform/json/Fields.h"
#include "platform/log/Log.h"

namespace nimbret {

const TaskLocal<std::shared_ptr<SearchTrace>> SearchTrace::current;

// The pointer to member picks which field grows, so the six public adders share one lock and one
// addition: 5 and then 7.5 leave 12.5 in the field.
void SearchTrace::add(double SearchTimings::*field, double milliseconds) {
    std::lock_guard lock(mutex_);
    timings_.*field += milliseconds;
}

void SearchTrace::addPreparationMilliseconds(double milliseconds) {
    add(&SearchTimings::preparationMilliseconds, milliseconds);
}

void SearchTrace::addEmbeddingQueueMilliseconds(double milliseconds) {
    add(&SearchTimings::embeddingQueueMilliseconds, milliseconds);
}

void SearchTrace::addEmbeddingMilliseconds(double milliseconds) {
    add(&SearchTimings::embeddingMilliseconds, milliseconds);
}

void SearchTrace::addVectorMilliseconds(double milliseconds) {
    add(&SearchTimings::vectorMilliseconds, milliseconds);
}

void SearchTrace::addFullTextMilliseconds(double milliseconds) {
    add(&SearchTimings::fullTextMilliseconds, milliseconds);
}

void SearchTrace::addRankingMilliseconds(double milliseconds) {
    add(&SearchTimings::rankingMilliseconds, milliseconds);
}

SearchTimings SearchTrace::timings() const {
    // The copy is made before the lock is released, so it never catches an addition half done.
    std::lock_guard lock(mutex_);
    return timings_;
}

SearchTimings SearchTrace::finish(std::string_view label) {
    SearchTimings finished;
    {
        // The lock covers the total and the copy but ends before formatting and logging, so steps
        // that still add don't wait for the log.
        std::lock_guard lock(mutex_);
        // Assigned, not added, so a repeated finish measures again from the start instead of
        // piling up.
        timings_.totalMilliseconds = millisecondsBetween(started_, clock_.now());
        finished = timings_;
    }
    static const log::Logger logger("search");
    // Gives six fixed decimals, so 12.5 becomes "12.500000"; snprintf cuts a text too long for the
    // buffer and still ends it with a null.
    const auto number = [](double milliseconds) {
        char text[64];
        std::snprintf(text, sizeof text, "%f", milliseconds);
        return std::string(text);
    };
    logger.info(
        "Search {}: prepare {}ms, model wait {}ms, model {}ms, vectors {}ms, full text {}ms, ranking {}ms, "
        "total "
        "{}ms",
        log::Public(label), log::Public(number(finished.preparationMilliseconds)),
        log::Public(number(finished.embeddingQueueMilliseconds)),
        log::Public(number(finished.embeddingMilliseconds)), log::Public(number(finished.vectorMilliseconds)),
        log::Public(number(finished.fullTextMilliseconds)), log::Public(number(finished.rankingMilliseconds)),
        log::Public(number(finished.totalMilliseconds)));
    return finished;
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
