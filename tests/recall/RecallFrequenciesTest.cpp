#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NimbretCore/recall/QueryBuilder.h"
#include "recall/RecallFixture.h"
#include "recall/StandardLanguage.h"

namespace nimbret {
namespace {

using Words = std::vector<std::string>;

class RecallFrequenciesTest : public testsupport::RecallFixture {
  protected:
    void SetUp() override {
        if (!testsupport::standardWordListsInstalled()) {
            GTEST_SKIP() << "the wamerican and wordnet-base word lists are not installed";
        }
    }
};

// The counts of a run stop one past the rarity limit; the rare terms are those of the exact counts.
TEST_F(RecallFrequenciesTest, CountsCutPastTheRarityLimitKeepTheRareTermsOfExactCounts) {
    // 400 units, so a rare term is held by at most 4; "zqw<n>k" is held by n units, "gasket" by 3, and
    // "zqcmk" by all of them.
    constexpr int items = 40;
    constexpr int unitsPerItem = 10;
    for (int i = 0; i < items; ++i) {
        std::vector<Unit> units;
        for (int u = 0; u < unitsPerItem; ++u) {
            const int n = i * unitsPerItem + u;
            std::string text = "zqcmk filler";
            for (int w = 1; w <= 8; ++w) {
                if (n < w) text += " zqw" + std::to_string(w) + "k";
            }
            if (n >= 10 && n < 13) text += " a gasket";
            units.push_back(textUnit(text, Locator::chunk(u)));
        }
        add(testsupport::fileItem("/home/user/f" + std::to_string(i) + ".txt"), units);
    }
    ASSERT_EQ(QueryBuilder::rarityLimit(items * unitsPerItem), 4);

    const std::string text = "zqcmk zqw8k zqw7k zqw6k zqw5k zqw4k zqw3k zqw2k zqw1k gaskets";
    const QueryLanguage& language = QueryLanguage::standard();
    const QueryBuilder::FrequencyLookup cut = [&](const Words& words) { return recall.frequencies(words); };
    const QueryBuilder::FrequencyLookup exact = [&](const Words& words) {
        return store->documentFrequencies(words);
    };
    const Words rare = QueryBuilder::rareTerms(text, cut, {}, *language.lexicalClasses);
    EXPECT_EQ(rare, (Words{"zqw1k", "zqw2k", "zqw3k", "gaskets", "zqw4k"}));
    EXPECT_EQ(rare, QueryBuilder::rareTerms(text, exact, {}, *language.lexicalClasses));

    const IndexStore::DocumentFrequencies counted = recall.frequencies({"zqcmk", "zqw8k", "zqw5k", "zqw4k"});
    EXPECT_EQ(counted.total, 400);
    EXPECT_EQ(counted.counts, (std::unordered_map<std::string, std::int64_t>{
                                  {"zqcmk", 5}, {"zqw8k", 5}, {"zqw5k", 5}, {"zqw4k", 4}}));
    EXPECT_EQ(store->documentFrequencies({"zqcmk"}).counts.at("zqcmk"), 400);
}

}  // namespace
}  // namespace nimbret
