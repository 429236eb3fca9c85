/*
 * Converts recall requests and their triggers to and from JSON, with one name table behind every
 * trigger conversion and one field list behind both directions of the request.
 */
#include "NimbretCore/recall/RecallRequest.h"

#include <string>

#include "platform/json/Fields.h"

namespace nimbret {

std::string_view rawValue(Trigger trigger) {
    return triggerNames.nameOf(trigger);
}

std::optional<Trigger> trigger(std::string_view value) {
    return triggerNames.valueNamed(value);
}

namespace json {

Trigger Coder<Trigger>::decode(const Json& value) {
    return decodeName(value, triggerNames, "Trigger");
}

// Encoding and decoding both walk this list, so a member left out here would be neither written
// nor read.
constexpr auto recallRequestFields = std::tuple{
    json::field("context", &RecallRequest::context),
    json::field("trigger", &RecallRequest::trigger),
    json::field("limit", &RecallRequest::limit),
    json::field("exclude", &RecallRequest::exclude),
};

Json Coder<RecallRequest>::encode(const RecallRequest& value) {
    return encodeFields(value, recallRequestFields);
}

RecallRequest Coder<RecallRequest>::decode(const Json& value) {
    return decodeFields<RecallRequest>(value, recallRequestFields);
}

}  // namespace json

}  // namespace nimbret
