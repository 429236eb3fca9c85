#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/json/Json.h"

namespace nimbret {

// The one line of a text that answers a question: the line, or a window of at most 140 characters of it, cut
// into segments of which those carrying the answer are emphasised, sometimes with one neighbouring line that
// belongs with it (a password below its network name), and whether a shown line is labelled as a secret.
// The search that finds it is the passages' (passages/MatchedLineSearch.h), beside the questions it reads.
struct MatchedLine {
    struct Segment {
        std::string text;
        bool emphasized = false;

        bool operator==(const Segment&) const = default;
    };

    // In display order.
    std::vector<Segment> segments;
    // A shown line is labelled as a secret (a password, passcode, PIN, combination or access code).
    bool concealed = false;

    // The texts of all segments, concatenated.
    std::string text() const;

    bool operator==(const MatchedLine&) const = default;
};

namespace json {
template <>
struct Coder<MatchedLine::Segment> {
    static Json encode(const MatchedLine::Segment& value);
    static MatchedLine::Segment decode(const Json& value);
};

template <>
struct Coder<MatchedLine> {
    static Json encode(const MatchedLine& value);
    static MatchedLine decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

template <>
struct std::hash<nimbret::MatchedLine::Segment> {
    std::size_t operator()(const nimbret::MatchedLine::Segment& segment) const noexcept;
};

template <>
struct std::hash<nimbret::MatchedLine> {
    std::size_t operator()(const nimbret::MatchedLine& line) const noexcept;
};
