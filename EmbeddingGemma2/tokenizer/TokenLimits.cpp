/*
 * Enforces the token limit on whole batches before they go further, throwing at the first list
 * that breaks it.
 */
#include "EmbeddingGemma2/tokenizer/TokenLimits.h"

#include <string>

#include "EmbeddingGemma2/base/EmbeddingError.h"

namespace nimbret {

namespace {

const std::string tooManyTokens = "Text exceeds " + std::to_string(kMaximumTextTokens) + " tokens";

}  // namespace

void requireEncoderTokenCounts(const std::vector<std::vector<std::int64_t>>& lists) {
    for (const auto& ids : lists) {
        if (ids.empty() || ids.size() > kMaximumTextTokens) {
            throw EmbeddingError::invalid(tooManyTokens + "; chunk explicitly");
        }
    }
}

// Empty lists pass here, whereas the encoder check refuses them. A list of exactly 8192 ids passes
// both.
void requireEmbedderTokenCounts(const std::vector<std::vector<std::int64_t>>& lists) {
    for (const auto& ids : lists) {
        if (ids.size() > kMaximumTextTokens) throw EmbeddingError::invalid(tooManyTokens);
    }
}

}  // namespace nimbret
