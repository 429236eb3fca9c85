/*
 * Builds the model's input strings by joining the shared prompt constants with the caller's text.
 */
#include "NimbretCore/embedding/EmbeddingGemmaPrompt.h"

#include "EmbeddingGemma2/encoder/EmbeddingPrompts.h"

namespace nimbret::EmbeddingGemmaPrompt {

std::string query(std::string_view text) {
    return std::string(EmbeddingPrompts::search).append(text);
}

std::string document(const EmbeddingDocument& document) {
    // An empty title is replaced, so the prompt's title is never blank.
    return EmbeddingPrompts::document(document.title.empty() ? EmbeddingPrompts::noTitle : document.title,
                                      document.text);
}

}  // namespace nimbret::EmbeddingGemmaPrompt
