#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace nimbret {

// The most token ids one text may have on its way to the text model, prompt and special tokens included.
inline constexpr std::size_t kMaximumTextTokens = 8192;

// The check of texts encoded by the general tokenizer: throws EmbeddingError, asking to chunk the text,
// unless every list holds 1 to kMaximumTextTokens ids. One long text fails the whole batch.
void requireEncoderTokenCounts(const std::vector<std::vector<std::int64_t>>& lists);

// The check of a batch the Gemma embedder tokenised (with the fast tokenizer where it accepted the text):
// throws EmbeddingError, naming the limit, when any list holds more than kMaximumTextTokens ids.
void requireEmbedderTokenCounts(const std::vector<std::vector<std::int64_t>>& lists);

}  // namespace nimbret
