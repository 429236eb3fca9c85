#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbret {

// The "normalizer" section of a tokenizer.json, as a flat list of steps applied in order to each piece of
// text between added tokens: "Replace" of a literal string, "Prepend" (to a non-empty piece) and "Sequence"
// of those. An absent or null section changes nothing. Immutable; safe from any number of threads at once.
//
// Steps can compound (a Replace of "a" by "aa", forty times, doubles a text forty times), so a normalized
// piece may hold at most kMaximumGrowth times the bytes of the piece and of every Prepend's text together.
class Normalizer {
  public:
    Normalizer() = default;

    // Reads the section. Throws TokenizerLoadError (file "tokenizer.json") for any other type, a regular
    // expression or empty pattern, a malformed step, sequences nested more than kMaximumNesting deep, or
    // steps that grow a probe text (every pattern and text of the steps, one after the other) past the bound.
    static Normalizer fromJSON(const nlohmann::json& section);

    static constexpr int kMaximumNesting = 32;
    static constexpr std::size_t kMaximumGrowth = 16;

    // `piece` normalized; nothing when it would grow past the bound, which it never builds.
    std::optional<std::string> apply(std::string_view piece) const;

  private:
    struct Step {
        enum class Kind { replace, prepend } kind;
        std::string pattern;  // replace only
        std::string content;
    };

    void addSteps(const nlohmann::json& section, int depth);

    std::vector<Step> steps_;
    std::size_t prependedBytes_ = 0;  // the texts of every Prepend step, together
};

}  // namespace nimbret
