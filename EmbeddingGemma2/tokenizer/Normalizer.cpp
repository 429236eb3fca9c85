/*
 * Flattens a nested normalizer description into a list of steps and runs them in order over a
 * piece of text. addSteps walks the JSON depth first, so the list keeps the order in which nested
 * sequences would run. apply checks its size bound before it grows the text, and fromJSON runs it
 * once on a probe so that steps which explode fail at loading.
 */
#include "EmbeddingGemma2/tokenizer/Normalizer.h"

#include "EmbeddingGemma2/base/ModelFiles.h"
#include "EmbeddingGemma2/tokenizer/TokenizerFields.h"
#include "EmbeddingGemma2/tokenizer/TokenizerLoadError.h"

namespace nimbret {

Normalizer Normalizer::fromJSON(const nlohmann::json& section) {
    Normalizer normalizer;
    if (section.is_null()) return normalizer;
    normalizer.addSteps(section, 0);
    std::string probe;
    for (const Step& step : normalizer.steps_) probe += step.pattern + step.content;
    if (!normalizer.apply(probe)) {
        throw TokenizerLoadError(modelfiles::tokenizer, "normalizer grows a text more than " +
                                                            std::to_string(kMaximumGrowth) + " times");
    }
    return normalizer;
}

void Normalizer::addSteps(const nlohmann::json& section, int depth) {
    // The outermost section has depth 0, so depth 32 is still read and 33 is refused. This bounds
    // the recursion.
    if (depth > kMaximumNesting) {
        throw TokenizerLoadError(modelfiles::tokenizer, "normalizers nested too deeply");
    }
    const std::string type = tokenizer_fields::requiredString(section, "type", "normalizer");
    if (type == "Sequence") {
        const nlohmann::json& steps =
            tokenizer_fields::requiredArray(section, "normalizers", "Sequence normalizer");
        for (const nlohmann::json& step : steps) addSteps(step, depth + 1);
    } else if (type == "Replace") {
        std::string pattern = tokenizer_fields::literalPattern(section, "Replace normalizer");
        std::string content = tokenizer_fields::requiredString(section, "content", "Replace normalizer");
        steps_.push_back({Step::Kind::replace, std::move(pattern), std::move(content)});
    } else if (type == "Prepend") {
        steps_.push_back({Step::Kind::prepend,
                          {},
                          tokenizer_fields::requiredString(section, "prepend", "Prepend normalizer")});
        prependedBytes_ += steps_.back().content.size();
    } else {
        throw TokenizerLoadError(modelfiles::tokenizer, "unsupported normalizer \"" + type + "\"");
    }
}

std::optional<std::string> Normalizer::apply(std::string_view piece) const {
    // Prepended texts count towards the bound so that short pieces can take them: one byte with a
    // 20-byte Prepend may reach 16 * 21 = 336 bytes, where 16 alone would refuse it.
    const std::size_t limit = kMaximumGrowth * (piece.size() + prependedBytes_);
    std::string text(piece);
    for (const Step& step : steps_) {
        if (step.kind == Step::Kind::prepend) {
            // Also applies to a text that an earlier Replace has emptied.
            if (text.empty()) continue;
            if (text.size() + step.content.size() > limit) return std::nullopt;
            text.insert(0, step.content);
            continue;
        }
        std::string::size_type found = text.find(step.pattern);
        if (found == std::string::npos) continue;
        std::string replaced;
        replaced.reserve(text.size());
        std::string::size_type from = 0;
        for (; found != std::string::npos; found = text.find(step.pattern, from)) {
            replaced.append(text, from, found - from);
            if (replaced.size() + step.content.size() > limit) return std::nullopt;
            replaced.append(step.content);
            // Continues behind the match in the old text, so inserted content isn't searched
            // again: replacing "a" by "aa" turns "aa" into "aaaa" and stops. The pattern must not
            // be empty, or the search wouldn't advance.
            from = found + step.pattern.size();
        }
        if (replaced.size() + (text.size() - from) > limit) return std::nullopt;
        replaced.append(text, from);
        text = std::move(replaced);
    }
    return text;
}

}  // namespace nimbret
