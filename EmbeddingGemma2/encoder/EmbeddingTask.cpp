/*
 * Maps tasks to their names and back through one table, and builds the text to be tokenised by
 * putting the task's prompt in front of the input.
 */
#include "EmbeddingGemma2/encoder/EmbeddingTask.h"

#include "EmbeddingGemma2/encoder/EmbeddingPrompts.h"

namespace nimbret {

namespace {

// The query prompt of every task but `document` and `raw`.
std::string_view queryPrompt(EmbeddingTask task) {
    // Has no default, so a compiler that checks enum switches can point out a task added without a
    // prompt.
    switch (task) {
        case EmbeddingTask::search:
            return EmbeddingPrompts::search;
        case EmbeddingTask::code:
            return EmbeddingPrompts::code;
        case EmbeddingTask::similarity:
            return EmbeddingPrompts::similarity;
        case EmbeddingTask::classification:
            return EmbeddingPrompts::classification;
        case EmbeddingTask::clustering:
            return EmbeddingPrompts::clustering;
        case EmbeddingTask::question:
            return EmbeddingPrompts::question;
        case EmbeddingTask::fact:
            return EmbeddingPrompts::fact;
        case EmbeddingTask::document:
        case EmbeddingTask::raw:
            break;
    }
    // Reached for document and raw, which format handles itself before it would call this.
    return "";
}

}  // namespace

std::string_view rawValue(EmbeddingTask task) {
    return embeddingTaskNames.nameOf(task);
}

std::optional<EmbeddingTask> embeddingTask(std::string_view value) {
    return embeddingTaskNames.valueNamed(value);
}

std::string format(EmbeddingTask task, std::string_view text, const std::optional<std::string>& title) {
    switch (task) {
        case EmbeddingTask::raw:
            return std::string(text);
        case EmbeddingTask::document:
            // For the text "cats", no title gives "title: none | text: cats", while an empty title
            // leaves the title's place blank.
            return EmbeddingPrompts::document(title ? std::string_view(*title) : EmbeddingPrompts::noTitle,
                                              text);
        default:
            // search with "cats" gives "task: search result | query: cats".
            return std::string(queryPrompt(task)) + std::string(text);
    }
}

}  // namespace nimbret
