#include "NimbretCore/recall/RecallRequest.h"

#include <string>

#include "platform/json/Fields.h"

namespace nimbret {

std::string_view rawValue(Trigger trigger) {
    return trigger == Trigger::pull ? "pull" : "ambient";
}

std::optional<Trigger> trigger(std::string_view value) {
    if (value == "pull") return Trigger::pull;
    if (value == "ambient") return Trigger::ambient;
    return std::nullopt;
}

namespace json {

Trigger Coder<Trigger>::decode(const Json& value) {
    const std::string text = Coder<std::string>::decode(value);
    if (auto decoded = trigger(text)) return *decoded;
    throw DecodingError("Cannot initialize Trigger from invalid value " + text);
}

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
