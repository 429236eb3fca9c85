#include "EmbeddingGemma2/tokenizer/TokenLimits.h"

#include "EmbeddingGemma2/EmbeddingError.h"

namespace nimbret {

void requireEncoderTokenCounts(const std::vector<std::vector<std::int64_t>>& lists) {
    for (const auto& ids : lists) {
        if (ids.empty() || ids.size() > kMaximumTextTokens) {
            throw EmbeddingError::invalid("Text exceeds 8192 tokens; chunk explicitly");
        }
    }
}

void requireEmbedderTokenCounts(const std::vector<std::vector<std::int64_t>>& lists) {
    for (const auto& ids : lists) {
        if (ids.size() > kMaximumTextTokens) throw EmbeddingError::invalid("Text exceeds 8192 tokens");
    }
}

}  // namespace nimbret
