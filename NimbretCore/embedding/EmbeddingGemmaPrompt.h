#pragma once

#include <string>
#include <string_view>

#include "NimbretCore/embedding/EmbeddingDocument.h"

// The two prompt formats of the embedding model. Pure: no trimming, escaping or length limit.
namespace nimbret::EmbeddingGemmaPrompt {

// "task: search result | query: " followed by the text.
std::string query(std::string_view text);

// "title: " + the title ("none" when it is empty) + " | text: " + the text. Only emptiness is tested: a title
// of spaces is kept, and a title "none" reads the same as an empty one.
std::string document(const EmbeddingDocument& document);

}  // namespace nimbret::EmbeddingGemmaPrompt
