// The fast tokenizer must give exactly the general tokenizer's ids for every text it accepts.

#include <gtest/gtest.h>

#include <random>

#include "EmbeddingGemma2/tokenizer/GeneralTokenizer.h"
#include "embedder/tokenizer/GemmaTokenizer.h"
#include "support/TokenizerFixture.h"

namespace nimbret {
namespace {

// Compares both tokenizers on `rounds` random texts; returns how many the fast one accepted.
int compare(const GemmaTokenizer& fast, const GeneralTokenizer& general, bool controls, int rounds,
            unsigned seed) {
    std::mt19937 random(seed);
    int accepted = 0;
    for (int round = 0; round < rounds; ++round) {
        const std::string text = testsupport::randomText(random, controls, round % 3 == 0);
        const auto ids = fast.encode(text);
        if (!ids) continue;
        ++accepted;
        EXPECT_EQ(*ids, general.encode(text)) << "text: \"" << text << "\"";
        if (::testing::Test::HasFailure()) break;
    }
    return accepted;
}

TEST(TokenizerAgreementTest, SyntheticDescriptionGivesTheSameIdsForRandomTexts) {
    testsupport::TemporaryFolder folder;
    const auto file = folder.write("tokenizer.json", testsupport::syntheticTokenizer().dump());
    const GemmaTokenizer fast(file);
    const GeneralTokenizer general(folder.path());
    // Tabs and line breaks are ordinary characters of this vocabulary, so almost every text is accepted.
    EXPECT_GT(compare(fast, general, true, 3000, 1), 2900);
    for (const char* text : {"", " ", "     ", "the  the   the", "😀😀", "a\u2581b", "\xE2\x96 \x81"}) {
        EXPECT_EQ(fast.encode(text), general.encode(text)) << text;
    }
}

TEST(TokenizerAgreementTest, TheFastTokenizerKeepsTheGeneralOnesModelOfTheSameFileInsteadOfItsOwn) {
    testsupport::TemporaryFolder folder, otherFolder;
    const auto file = folder.write("tokenizer.json", testsupport::syntheticTokenizer().dump());
    testsupport::OrderedJson fewerMerges = testsupport::syntheticTokenizer();
    fewerMerges["model"]["merges"].erase(fewerMerges["model"]["merges"].size() - 1);
    otherFolder.write("tokenizer.json", fewerMerges.dump());
    const GeneralTokenizer general(folder.path()), other(otherFolder.path());

    // The general tokenizer reads the vocabulary in another order than the fast one: the models are equal
    // all the same.
    const GemmaTokenizer sharing(file, general.model());
    EXPECT_EQ(sharing.model(), general.model());
    EXPECT_GT(compare(sharing, general, true, 300, 2), 290);

    const GemmaTokenizer own(file, other.model());
    EXPECT_NE(own.model(), other.model());
    EXPECT_GT(compare(own, general, true, 300, 3), 290);

    if (const auto real = testsupport::realTokenizerFolder()) {
        const GeneralTokenizer realGeneral(*real);
        EXPECT_EQ(GemmaTokenizer(*real / "tokenizer.json", realGeneral.model()).model(), realGeneral.model());
    }
}

TEST(TokenizerAgreementTest, RealDescriptionGivesTheSameIdsForRandomTexts) {
    const auto real = testsupport::realTokenizerFolder();
    if (!real) GTEST_SKIP() << testsupport::kRealTokenizerMissing;
    // The embedding model closes every text with <eos>, as the fast tokenizer does.
    testsupport::TemporaryFolder folder;
    std::filesystem::create_symlink(*real / "tokenizer.json", folder.path() / "tokenizer.json");
    folder.write(
        "tokenizer_config.json",
        R"({"add_bos_token": true, "add_eos_token": true, "bos_token": "<bos>", "eos_token": "<eos>"})");
    const GemmaTokenizer fast(folder.path() / "tokenizer.json");
    const GeneralTokenizer general(folder.path());
    EXPECT_EQ(fast.bos(), 2);
    EXPECT_EQ(fast.eos(), 1);
    const auto sentence = fast.encode("The quick brown fox jumps over the lazy dog.");
    ASSERT_TRUE(sentence.has_value());
    EXPECT_LE(sentence->size(), 14u);  // whole words, not letters
    // Line breaks and tabs are added tokens of this file: such texts go to the general tokenizer.
    EXPECT_FALSE(fast.encode("one\ntwo").has_value());
    // The general tokenizer splits them off: <start_of_turn> 105, "\n" 107, "user" 2364, "▁hi" 5631.
    EXPECT_EQ(general.encode("<start_of_turn>user\n hi"),
              (std::vector<std::int64_t>{2, 105, 2364, 107, 5631, 1}));
    EXPECT_GT(compare(fast, general, false, 1000, 2), 900);
    // With tabs and line breaks (added tokens of this file) the fast tokenizer declines; where it accepts,
    // the ids still agree.
    compare(fast, general, true, 500, 3);
}

}  // namespace
}  // namespace nimbret
