#pragma once

// The prompt texts that the embedding network was trained with, written once for the encoder's tasks and
// for the core's query and document prompts. Header-only and free of the tensor library, so that the core,
// which links no part of the network, can use it.

#include <string>
#include <string_view>

namespace nimbret::EmbeddingPrompts {

// The query prompts, each followed by the text.
inline constexpr std::string_view search = "task: search result | query: ";
inline constexpr std::string_view code = "task: code retrieval | query: ";
inline constexpr std::string_view similarity = "task: sentence similarity | query: ";
inline constexpr std::string_view classification = "task: classification | query: ";
inline constexpr std::string_view clustering = "task: clustering | query: ";
inline constexpr std::string_view question = "task: question answering | query: ";
inline constexpr std::string_view fact = "task: fact checking | query: ";

// What stands in the document prompt for a title that is not there.
inline constexpr std::string_view noTitle = "none";

// The document prompt: "title: " + `title` + " | text: " + `text`, both as given.
inline std::string document(std::string_view title, std::string_view text) {
    std::string prompt = "title: ";
    prompt.append(title).append(" | text: ").append(text);
    return prompt;
}

}  // namespace nimbret::EmbeddingPrompts
