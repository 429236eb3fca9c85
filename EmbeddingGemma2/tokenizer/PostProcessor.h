#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

namespace nimbret {

// The special token ids the general tokenizer puts before and after every encoded text: from the
// "post_processor" section's template for a single text, or from the bos/eos flags of
// "tokenizer_config.json". Immutable; safe from any number of threads at once.
class PostProcessor {
  public:
    PostProcessor() = default;

    // A null section adds nothing; a "TemplateProcessing" section adds the ids of the special tokens its
    // "single" list names around the one sequence "A". Throws TokenizerLoadError (file "tokenizer.json") for
    // any other type, a template without exactly one "A", a special token the section doesn't define, or an
    // id that isn't a non-negative 32-bit number.
    static PostProcessor fromTemplate(const nlohmann::json& section);

    // The given bos id before, the given eos id after.
    static PostProcessor fromFlags(std::optional<std::int32_t> bos, std::optional<std::int32_t> eos);

    const std::vector<std::int64_t>& prefix() const { return prefix_; }
    const std::vector<std::int64_t>& suffix() const { return suffix_; }

  private:
    std::vector<std::int64_t> prefix_;
    std::vector<std::int64_t> suffix_;
};

}  // namespace nimbret
