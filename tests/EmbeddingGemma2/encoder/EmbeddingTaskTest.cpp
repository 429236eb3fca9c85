/*
 * Pins the exact prompt strings and names of the embedding tasks. The prompt table and the name
 * list are both compared with allEmbeddingTasks by index, so the order of that list is checked
 * along with its contents. Adding, removing or reordering a task means changing both lists here.
 */
#include "EmbeddingGemma2/encoder/EmbeddingTask.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

TEST(EmbeddingTaskTest, EveryTaskPutsItsPromptBeforeTheText) {
    const std::vector<std::pair<EmbeddingTask, std::string>> cases = {
        {EmbeddingTask::search, "task: search result | query: x"},
        {EmbeddingTask::document, "title: none | text: x"},
        {EmbeddingTask::code, "task: code retrieval | query: x"},
        {EmbeddingTask::similarity, "task: sentence similarity | query: x"},
        {EmbeddingTask::classification, "task: classification | query: x"},
        {EmbeddingTask::clustering, "task: clustering | query: x"},
        {EmbeddingTask::question, "task: question answering | query: x"},
        {EmbeddingTask::fact, "task: fact checking | query: x"},
        {EmbeddingTask::raw, "x"},
    };
    // This has to be an ASSERT, because the loop below indexes allEmbeddingTasks by the table's
    // size and would read past the end of a shorter list.
    ASSERT_EQ(cases.size(), allEmbeddingTasks.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(allEmbeddingTasks[i], cases[i].first);
        EXPECT_EQ(format(cases[i].first, "x"), cases[i].second) << rawValue(cases[i].first);
    }
}

TEST(EmbeddingTaskTest, DocumentTitleIsUsedWhenGivenEvenEmpty) {
    EXPECT_EQ(format(EmbeddingTask::document, "x", std::string("Notes")), "title: Notes | text: x");
    // An empty title that is given differs from no title: it leaves two spaces before the bar,
    // while an absent one becomes "none".
    EXPECT_EQ(format(EmbeddingTask::document, "x", std::string("")), "title:  | text: x");
    EXPECT_EQ(format(EmbeddingTask::raw, "x", std::string("Notes")), "x");
    EXPECT_EQ(format(EmbeddingTask::search, "", std::string("Notes")), "task: search result | query: ");
}

TEST(EmbeddingTaskTest, RawValuesMatchExactly) {
    const std::array<std::string_view, 9> names{"search",     "document",       "code",
                                                "similarity", "classification", "clustering",
                                                "question",   "fact",           "raw"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(rawValue(allEmbeddingTasks[i]), names[i]);
    for (EmbeddingTask task : allEmbeddingTasks) EXPECT_EQ(embeddingTask(rawValue(task)), task);
    EXPECT_EQ(embeddingTask("search"), EmbeddingTask::search);
    // The lookup neither folds case nor trims spaces, and an unknown name gives nullopt instead of
    // falling back to some task.
    for (const char* value : {"Search", "search ", "", "query", "RAW"}) {
        EXPECT_EQ(embeddingTask(value), std::nullopt) << value;
    }
}

}  // namespace
}  // namespace nimbret
