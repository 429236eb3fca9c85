#include "NimbretCore/store/Outcome.h"

namespace nimbret {

namespace {
constexpr std::array<std::string_view, 10> names{"opened",     "previewed", "dragged", "revealed", "copied",
                                                 "copiedLine", "dismissed", "muted",   "blocked",  "ignored"};
}

std::string_view rawValue(Outcome outcome) {
    return names[static_cast<std::size_t>(outcome)];
}

std::optional<Outcome> outcome(std::string_view rawValue) {
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == rawValue) return static_cast<Outcome>(i);
    }
    return std::nullopt;
}

bool isUseful(Outcome outcome) {
    return static_cast<int>(outcome) <= static_cast<int>(Outcome::copiedLine);
}

namespace json {
Outcome Coder<Outcome>::decode(const Json& value) {
    auto text = Coder<std::string>::decode(value);
    if (auto found = outcome(text)) return *found;
    throw DecodingError("Cannot initialize Outcome from invalid value " + text);
}
}  // namespace json

}  // namespace nimbret
