/*
 * Carries the ranking features to and from JSON through one table that serves both directions.
 */
#include "NimbretCore/records/Features.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

// An entry made with `field` must be present when decoding. A feature added that way makes JSON
// lacking its key unreadable, which `defaulted` avoids.
constexpr auto featuresFields = std::tuple{
    json::field("cosine", &Features::cosine),
    json::field("zScore", &Features::zScore),
    json::field("agreement", &Features::agreement),
    json::field("entityHit", &Features::entityHit),
    json::field("daysSinceTouched", &Features::daysSinceTouched),
    json::field("fused", &Features::fused),
    json::field("forgotten", &Features::forgotten),
    json::field("novelty", &Features::novelty),
    json::defaulted("recallIntent", &Features::recallIntent),
};

Json Coder<Features>::encode(const Features& value) {
    return encodeFields(value, featuresFields);
}

Features Coder<Features>::decode(const Json& value) {
    return decodeFields<Features>(value, featuresFields);
}

}  // namespace nimbret::json
