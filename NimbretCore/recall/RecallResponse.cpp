/*
 * Converts a recall response to and from JSON by handing one shared field list to the generic
 * field coder in both directions, which keeps the member names the same for writer and reader.
 */
#include "NimbretCore/recall/RecallResponse.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

constexpr auto recallResponseFields = std::tuple{
    json::field("suggestions", &RecallResponse::suggestions),
    json::field("query", &RecallResponse::query),
    json::field("milliseconds", &RecallResponse::milliseconds),
    json::field("timings", &RecallResponse::timings),
};

Json Coder<RecallResponse>::encode(const RecallResponse& value) {
    return encodeFields(value, recallResponseFields);
}

RecallResponse Coder<RecallResponse>::decode(const Json& value) {
    return decodeFields<RecallResponse>(value, recallResponseFields);
}

}  // namespace nimbret::json
