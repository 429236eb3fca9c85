#pragma once

#include <string>
#include <string_view>

#include "NimbretCore/embedding/EmbeddingDocument.h"

// The two prompt formats of the embedding model. Pure: no trimming, escaping or length limit.
namespace nimbret::EmbeddingGemmaPrompt {

// The search query prompt (EmbeddingPrompts::search) followed by the text.
std::string query(std::string_view text);

// The document prompt (EmbeddingPrompts::document) of the title, or of EmbeddingPrompts::noTitle when it is
// empty, and the text. Only emptiness is tested: a title of spaces is kept, and a title that reads as
// noTitle gives the same prompt as an empty one.
std::string document(const EmbeddingDocument& document);

}  // namespace nimbret::EmbeddingGemmaPrompt
