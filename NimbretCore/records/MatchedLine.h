#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/Json.h"
#include "platform/language/DataDetector.h"
#include "platform/text/Regex.h"

namespace nimbret {

struct Question;

// The one line of a text that answers a question: the line, or a window of at most 140 characters of it, cut
// into segments of which those carrying the answer are emphasised, sometimes with one neighbouring line that
// belongs with it (a password below its network name), and whether a shown line is labelled as a secret.
// The search, find and its patterns, is defined with the passages (passages/MatchedLine.cpp), beside the
// questions it reads.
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

    // The fixed regular expressions of the search. A pattern that does not compile matches nothing. Each is
    // tried only on lines that hold what every match of its standard form needs: a list marker on a line that
    // begins with "-", "*", "•", "+", "#" or a digit, the labels on lines with a colon, e-mail addresses on
    // lines with "@", amounts on lines with a digit and numbers on lines with a numeric character.
    struct Patterns {
        Regex listMarker;
        Regex leadingLabel;
        Regex inlineLabel;
        Regex email;
        Regex money;
        Regex number;
        Regex concealment;

        // The patterns find uses, compiled once on first use.
        static const Patterns& standard();
    };

    // Makes a data detector for the given kinds (dates, addresses, phone numbers); may return null, and those
    // kinds then find nothing.
    using DetectorFactory = std::function<std::unique_ptr<DataDetector>(const std::set<DataKind>& kinds)>;

    // The best line of `text` for `question`, or nothing when no line qualifies. Each of `terms` (the
    // caller's query terms) that a line contains raises its score. Every line is scored once; the data
    // detector is made only when the question asks for a date, a phone number or an address, then once and
    // for the kinds asked only. Pure: safe to call from any number of threads at once.
    static std::optional<MatchedLine> find(std::string_view text, const Question& question,
                                           const std::vector<std::string>& terms);

    // The same search with other patterns and another detector (the standard ones are
    // Patterns::standard() and the platform's pattern data detector).
    static std::optional<MatchedLine> find(std::string_view text, const Question& question,
                                           const std::vector<std::string>& terms, const Patterns& patterns,
                                           const DetectorFactory& makeDetector);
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
