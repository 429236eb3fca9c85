#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbret {

// The "pre_tokenizer" section of a tokenizer.json: "Split" on a literal string, with its delimiter behaviour
// and `invert` flag, and "Sequence" of those; each step splits every piece the previous one produced, and
// empty pieces are dropped. An absent or null section keeps a piece whole. Immutable; safe from any number of
// threads at once.
class PreTokenizer {
  public:
    PreTokenizer() = default;

    // Reads the section. Throws TokenizerLoadError (file "tokenizer.json") for any other type, a regular
    // expression or empty pattern, an unknown behaviour, or sequences nested more than kMaximumNesting deep.
    static PreTokenizer fromJSON(const nlohmann::json& section);

    static constexpr int kMaximumNesting = 32;

    // Appends the pieces of `text` to `pieces`, in order; they view `text`'s bytes.
    void split(std::string_view text, std::vector<std::string_view>& pieces) const;

  private:
    // What happens to a delimiter (a match of the pattern, or with `invert` the text between matches).
    enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

    struct Split {
        std::string pattern;
        Behavior behavior;
        bool invert;
    };

    void addSteps(const nlohmann::json& section, int depth);
    static void splitOnce(const Split& step, std::string_view text, std::vector<std::string_view>& pieces);

    std::vector<Split> steps_;
};

}  // namespace nimbret
