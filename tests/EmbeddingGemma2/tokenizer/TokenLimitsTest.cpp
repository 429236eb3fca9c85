/*
 * Checks both sides of the 8192-token limit with id lists encoded from a synthetic tokenizer. The
 * lists go through `failure`, which turns acceptance or refusal into a string, so one comparison
 * covers both the outcome and the exact message. The encoder and embedder checks meet the same
 * boundary lists but word their refusals differently.
 */
#include "EmbeddingGemma2/tokenizer/TokenLimits.h"

#include <gtest/gtest.h>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/tokenizer/GeneralTokenizer.h"
#include "support/TokenizerFixture.h"

namespace nimbret {
namespace {

// An exception of another type is not caught here and fails the calling test.
std::string failure(void (*check)(const std::vector<std::vector<std::int64_t>>&),
                    const std::vector<std::vector<std::int64_t>>& lists) {
    try {
        check(lists);
    } catch (const EmbeddingError& error) {
        return error.what();
    }
    return "(accepted)";
}

TEST(TokenLimitsTest, LongTextsFailTheWholeBatchWithTheirPathsMessage) {
    // A text of n copies of a character without merges encodes to n + 2 ids.
    testsupport::TemporaryFolder folder;
    folder.write("tokenizer.json", testsupport::syntheticTokenizer().dump());
    const GeneralTokenizer tokenizer(folder.path());
    // 8190 + 2 = 8192 ids sit exactly on the limit; one more character gives 8193.
    const auto fits = tokenizer.encode(std::string(8190, '~'));
    const auto tooLong = tokenizer.encode(std::string(8191, '~'));
    ASSERT_EQ(fits.size(), 8192u);
    ASSERT_EQ(tooLong.size(), 8193u);
    const std::vector<std::int64_t> shortText = tokenizer.encode("a");

    EXPECT_EQ(failure(requireEncoderTokenCounts, {shortText, fits}), "(accepted)");
    EXPECT_EQ(failure(requireEncoderTokenCounts, {shortText, tooLong, shortText}),
              "Text exceeds 8192 tokens; chunk explicitly");
    // An empty list is refused too, with the message used for long texts.
    EXPECT_EQ(failure(requireEncoderTokenCounts, {shortText, {}}),
              "Text exceeds 8192 tokens; chunk explicitly");

    EXPECT_EQ(failure(requireEmbedderTokenCounts, {fits, shortText}), "(accepted)");
    EXPECT_EQ(failure(requireEmbedderTokenCounts, {shortText, tooLong}), "Text exceeds 8192 tokens");
}

}  // namespace
}  // namespace nimbret
