/*
 * Joins the segments of a matched line, maps the line and its segments to and from JSON, and
 * hashes both. One field table per type drives encoding and decoding alike, so the two directions
 * can't drift apart. The hashes cover the same members that equality compares.
 */
#include "NimbretCore/records/MatchedLine.h"

#include "platform/foundation/Hash.h"
#include "platform/json/Fields.h"

namespace nimbret {

std::string MatchedLine::text() const {
    std::string joined;
    for (const Segment& segment : segments) joined += segment.text;
    return joined;
}

namespace json {

constexpr auto segmentFields = std::tuple{
    json::field("text", &MatchedLine::Segment::text),
    json::field("emphasized", &MatchedLine::Segment::emphasized),
};

constexpr auto matchedLineFields = std::tuple{
    json::field("segments", &MatchedLine::segments),
    json::field("concealed", &MatchedLine::concealed),
};

Json Coder<MatchedLine::Segment>::encode(const MatchedLine::Segment& value) {
    return encodeFields(value, segmentFields);
}

MatchedLine::Segment Coder<MatchedLine::Segment>::decode(const Json& value) {
    return decodeFields<MatchedLine::Segment>(value, segmentFields);
}

Json Coder<MatchedLine>::encode(const MatchedLine& value) {
    return encodeFields(value, matchedLineFields);
}

MatchedLine Coder<MatchedLine>::decode(const Json& value) {
    return decodeFields<MatchedLine>(value, matchedLineFields);
}

}  // namespace json

}  // namespace nimbret

std::size_t std::hash<nimbret::MatchedLine::Segment>::operator()(
    const nimbret::MatchedLine::Segment& segment) const noexcept {
    return nimbret::hashValues(segment.text, segment.emphasized);
}

std::size_t std::hash<nimbret::MatchedLine>::operator()(const nimbret::MatchedLine& line) const noexcept {
    // Seeds with the segment count, so the list's length takes part in the hash beside its
    // contents.
    std::size_t seed = nimbret::hashValues(line.segments.size());
    // Hashed one by one rather than through text(): "ab" and "a" followed by "b" join to the same
    // text but are unequal lines.
    for (const auto& segment : line.segments) nimbret::hashCombine(seed, segment);
    nimbret::hashCombine(seed, line.concealed);
    return seed;
}
