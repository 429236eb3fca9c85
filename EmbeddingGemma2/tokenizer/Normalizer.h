#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbret {

// The "normalizer" section of a tokenizer.json, as a flat list of steps applied in order to each piece of
// text between added tokens: "Replace" of a literal string, "Prepend" (to a non-empty piece) and "Sequence"
// of those. An absent or null section changes nothing. Immutable; safe from any number of threads at once.
class Normalizer {
  public:
    Normalizer() = default;

    // Reads the section. Throws TokenizerLoadError (file "tokenizer.json") for any other type, a regular
    // expression or empty pattern, a malformed step, or sequences nested more than kMaximumNesting deep.
    static Normalizer fromJSON(const nlohmann::json& section);

    static constexpr int kMaximumNesting = 32;

    std::string apply(std::string_view piece) const;

  private:
    struct Step {
        enum class Kind { replace, prepend } kind;
        std::string pattern;  // replace only
        std::string content;
    };

    void addSteps(const nlohmann::json& section, int depth);

    std::vector<Step> steps_;
};

}  // namespace nimbret
