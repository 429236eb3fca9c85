#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/EnumNames.h"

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

// The tasks' raw values: their case names.
inline constexpr EnumNames<EmbeddingTask, 9> embeddingTaskNames{{
    {EmbeddingTask::search, "search"},
    {EmbeddingTask::document, "document"},
    {EmbeddingTask::code, "code"},
    {EmbeddingTask::similarity, "similarity"},
    {EmbeddingTask::classification, "classification"},
    {EmbeddingTask::clustering, "clustering"},
    {EmbeddingTask::question, "question"},
    {EmbeddingTask::fact, "fact"},
    {EmbeddingTask::raw, "raw"},
}};

// Every task, in declaration order.
inline constexpr std::array<EmbeddingTask, 9> allEmbeddingTasks = embeddingTaskNames.values();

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
