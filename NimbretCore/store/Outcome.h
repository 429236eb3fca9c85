#pragma once

#include <array>
#include <optional>
#include <string_view>

#include "platform/foundation/EnumNames.h"
#include "platform/json/Json.h"

namespace nimbret {

// What the user did with a shown suggestion. Travels as its raw value, which is its name ("copiedLine").
enum class Outcome {
    opened,
    previewed,
    dragged,
    revealed,
    copied,
    copiedLine,
    dismissed,
    muted,
    blocked,
    ignored
};

inline constexpr EnumNames<Outcome, 10> outcomeNames{{
    {Outcome::opened, "opened"},
    {Outcome::previewed, "previewed"},
    {Outcome::dragged, "dragged"},
    {Outcome::revealed, "revealed"},
    {Outcome::copied, "copied"},
    {Outcome::copiedLine, "copiedLine"},
    {Outcome::dismissed, "dismissed"},
    {Outcome::muted, "muted"},
    {Outcome::blocked, "blocked"},
    {Outcome::ignored, "ignored"},
}};

inline constexpr std::array<Outcome, 10> allOutcomes = outcomeNames.values();

std::string_view rawValue(Outcome outcome);
// The case for a raw value, or nothing for any other text.
std::optional<Outcome> outcome(std::string_view rawValue);
// True for the six cases that show the suggestion served: opened through copiedLine.
bool isUseful(Outcome outcome);

namespace json {
template <>
struct Coder<Outcome> {
    static Json encode(Outcome value) { return std::string(rawValue(value)); }
    static Outcome decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
