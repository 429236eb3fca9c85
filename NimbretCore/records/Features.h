#pragma once

#include "platform/foundation/Hash.h"
#include "platform/json/Json.h"

namespace nimbret {

// The ranking features behind a suggestion. Encoding writes all nine keys; decoding requires the first
// eight and takes `recallIntent` as false when it is missing. A non-finite value fails encoding.
struct Features {
    double cosine = 0;
    double zScore = 0;
    bool agreement = false;
    bool entityHit = false;
    double daysSinceTouched = 0;
    double fused = 0;
    double forgotten = 0;
    double novelty = 0;
    bool recallIntent = false;

    bool operator==(const Features&) const = default;
};

namespace json {
template <>
struct Coder<Features> {
    static Json encode(const Features& value);
    static Features decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

template <>
struct std::hash<nimbret::Features> {
    std::size_t operator()(const nimbret::Features& f) const noexcept {
        return nimbret::hashValues(f.cosine, f.zScore, f.agreement, f.entityHit, f.daysSinceTouched, f.fused,
                                   f.forgotten, f.novelty, f.recallIntent);
    }
};
