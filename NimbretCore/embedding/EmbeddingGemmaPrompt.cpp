#include "NimbretCore/embedding/EmbeddingGemmaPrompt.h"

namespace nimbret::EmbeddingGemmaPrompt {

std::string query(std::string_view text) {
    return "task: search result | query: " + std::string(text);
}

std::string document(const EmbeddingDocument& document) {
    return "title: " + (document.title.empty() ? std::string("none") : document.title) +
           " | text: " + document.text;
}

}  // namespace nimbret::EmbeddingGemmaPrompt
