/*
 * Calls one name tagger, one lexical tagger and one data detector from four threads at once and
 * compares each answer with one computed beforehand on the main thread. The objects are const and
 * captured by reference, so the threads really share them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/language/PatternDataDetector.h"
#include "platform/language/WordListNameTagger.h"
#include "platform/language/WordNetLexicalTagger.h"

namespace nimbret {
namespace {

// Every thread gets the answers one thread gets: the shared lists, the compiled patterns and the per-thread
// break iterators hold no state between calls.
TEST(LanguageServices, ServeManyThreadsAtOnce) {
    const std::string text =
        "Ada Lovelace of Acme Inc called +1 (415) 555-0100 on March 3, 2025. Meet at 221 Baker Street, "
        "Springfield, IL 62701. Caf\u00e9 \U0001F600 tomorrow?";
    const WordListNameTagger names;
    const WordNetLexicalTagger classes;
    const auto detector =
        PatternDataDetector::create({DataKind::date, DataKind::address, DataKind::phoneNumber});
    ASSERT_TRUE(detector);
    const auto expectedNames = names.tag(text);
    const auto expectedClasses = classes.tag(text);
    const auto expectedData = detector->matches(text);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Threads only count differences in the atomic; the single expectation is made after they
        // end.
        threads.emplace_back([&] {
            for (int i = 0; i < 20; ++i) {
                if (names.tag(text) != expectedNames) ++mismatches;
                if (classes.tag(text) != expectedClasses) ++mismatches;
                if (detector->matches(text) != expectedData) ++mismatches;
            }
        });
    }
    // Joining comes before the counter is read, and before the captured locals go out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
    // Comparing empty results would also give no mismatches. The four matches are the phone
    // number, the written date, the address and "tomorrow".
    EXPECT_EQ(expectedData.size(), 4u);
}

}  // namespace
}  // namespace nimbret
