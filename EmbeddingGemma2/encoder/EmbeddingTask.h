#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace nimbret {

// The network's task prompts: each task puts its own prompt in front of a text before it is tokenised.
enum class EmbeddingTask {
    search,
    document,
    code,
    similarity,
    classification,
    clustering,
    question,
    fact,
    raw
};

// Every task, in declaration order.
inline constexpr std::array<EmbeddingTask, 9> allEmbeddingTasks = {
    EmbeddingTask::search,     EmbeddingTask::document,       EmbeddingTask::code,
    EmbeddingTask::similarity, EmbeddingTask::classification, EmbeddingTask::clustering,
    EmbeddingTask::question,   EmbeddingTask::fact,           EmbeddingTask::raw,
};

// The task's raw value: its case name ("search", ..., "raw").
std::string_view rawValue(EmbeddingTask task);

// The task whose raw value is exactly `rawValue` (case-sensitive), or nothing.
std::optional<EmbeddingTask> embeddingTask(std::string_view rawValue);

// The task's prompt (EmbeddingPrompts) followed by `text`. `document` writes the document prompt: the title
// is used unchanged when given, even when empty, and EmbeddingPrompts::noTitle stands in only when no title
// is given. `raw` returns the text unchanged; the other tasks ignore the title.
std::string format(EmbeddingTask task, std::string_view text,
                   const std::optional<std::string>& title = std::nullopt);

}  // namespace nimbret
