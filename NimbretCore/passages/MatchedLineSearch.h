#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/passages/Question.h"
#include "NimbretCore/records/MatchedLine.h"
#include "platform/language/DataDetector.h"
#include "platform/text/Regex.h"

// The search for the one line of a text that answers a question, and its patterns.
namespace nimbret::matchedLine {

// The fixed regular expressions of the search. A pattern that does not compile matches nothing. Each is tried
// only on lines that hold what every match of its standard form needs: a list marker on a line that begins
// with "-", "*", "•", "+", "#" or a digit, the labels on lines with a colon, e-mail addresses on lines with
// "@", amounts on lines with a digit and numbers on lines with a numeric character.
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

// The best line of `text` for `question`, or nothing when no line qualifies. Each of `terms` (the caller's
// query terms) that a line contains raises its score. Every line is scored once; the data detector is made
// only when the question asks for a date, a phone number or an address, then once and for the kinds asked
// only. Pure: safe to call from any number of threads at once.
std::optional<MatchedLine> find(std::string_view text, const Question& question,
                                const std::vector<std::string>& terms);

// The same search with other patterns and another detector (the standard ones are Patterns::standard() and
// the platform's pattern data detector).
std::optional<MatchedLine> find(std::string_view text, const Question& question,
                                const std::vector<std::string>& terms, const Patterns& patterns,
                                const DetectorFactory& makeDetector);

}  // namespace nimbret::matchedLine
