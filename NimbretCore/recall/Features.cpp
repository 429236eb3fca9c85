/*
 * Turns the recall features into a JSON object and back. Both directions spell out the same nine
 * member names, so a name changed in one must change in the other, or decode no longer finds what
 * encode wrote.
 */
#include "NimbretCore/recall/Features.h"

namespace nimbret::json {

Json Coder<Features>::encode(const Features& value) {
    Json object = Json::object();
    put(object, "cosine", value.cosine);
    put(object, "zScore", value.zScore);
    put(object, "agreement", value.agreement);
    put(object, "entityHit", value.entityHit);
    put(object, "daysSinceTouched", value.daysSinceTouched);
    put(object, "fused", value.fused);
    put(object, "forgotten", value.forgotten);
    put(object, "novelty", value.novelty);
    put(object, "recallIntent", value.recallIntent);
    return object;
}

Features Coder<Features>::decode(const Json& value) {
    Features features;
    features.cosine = required<double>(value, "cosine");
    features.zScore = required<double>(value, "zScore");
    features.agreement = required<bool>(value, "agreement");
    features.entityHit = required<bool>(value, "entityHit");
    features.daysSinceTouched = required<double>(value, "daysSinceTouched");
    features.fused = required<double>(value, "fused");
    features.forgotten = required<double>(value, "forgotten");
    features.novelty = required<double>(value, "novelty");
    // The one member that may be absent: it then reads as false, so objects written without it
    // still decode.
    features.recallIntent = optional<bool>(value, "recallIntent").value_or(false);
    return features;
}

}  // namespace nimbret::json
