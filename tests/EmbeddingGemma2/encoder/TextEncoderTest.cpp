#include "EmbeddingGemma2/encoder/TextEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>

#include "EmbeddingGemma2/EmbeddingError.h"
#include "tests/EmbeddingGemma2/encoder/FakeTowers.h"

namespace nimbret {
namespace {

using testing::FakeTextLog;
using testing::TemporaryFolder;

// The message of the EmbeddingError that `call` throws, or "" when it throws none.
std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const EmbeddingError& error) {
        return error.what();
    }
    return "";
}

class TextEncoderTest : public ::testing::Test {
  protected:
    TextEncoderTest() {
        testing::writeModelTokenizer(folder);
        encoder = testing::fakeEncoder(folder, log);
    }

    // The general tokenizer's own ids of `text`, for comparison.
    std::vector<std::int64_t> plain(const std::string& text) const {
        return GeneralTokenizer(folder.path()).encode(text);
    }

    TemporaryFolder folder;
    std::shared_ptr<FakeTextLog> log = std::make_shared<FakeTextLog>();
    std::shared_ptr<TextEncoder> encoder;
};

TEST_F(TextEncoderTest, TokenizePromptsEachTextWithTheTask) {
    const auto lists = encoder->tokenize({"the fox", ""}, EmbeddingTask::search);
    ASSERT_EQ(lists.size(), 2u);
    EXPECT_EQ(lists[0], plain("task: search result | query: the fox"));
    EXPECT_EQ(lists[1], plain("task: search result | query: "));
    EXPECT_EQ(encoder->tokenize({"the fox"}, EmbeddingTask::document)[0], plain("title: none | text: the fox"));
    EXPECT_EQ(encoder->tokenize({"the fox"}, EmbeddingTask::raw)[0], plain("the fox"));
    EXPECT_EQ(failure([&] { encoder->tokenize({}, EmbeddingTask::raw); }), "Empty batch");
    EXPECT_EQ(failure([&] { encoder->encode({}, EmbeddingTask::raw, 128); }), "Empty batch");
    EXPECT_TRUE(log->snapshot().empty());
}

TEST_F(TextEncoderTest, OneLongTextFailsTheWholeBatch) {
    // "€" never merges, so each one is one id; bos and eos make up the rest.
    const std::string exact = [] {
        std::string text;
        for (int i = 0; i < 8190; ++i) text += "€";
        return text;
    }();
    ASSERT_EQ(plain(exact).size(), 8192u);
    EXPECT_EQ(encoder->tokenize({"short", exact}, EmbeddingTask::raw)[1].size(), 8192u);
    const std::string message = "Text exceeds 8192 tokens; chunk explicitly";
    EXPECT_EQ(failure([&] { encoder->tokenize({"short", exact + "€"}, EmbeddingTask::raw); }), message);
    EXPECT_EQ(failure([&] { encoder->encode({exact + "€", "short"}, EmbeddingTask::raw, 128); }), message);
    EXPECT_TRUE(log->snapshot().empty()) << "the text model must not run for a refused batch";
}

TEST_F(TextEncoderTest, AnEmptyEncodingIsRefusedLikeALongOne) {
    // Without a post-processor an empty text encodes to no ids at all.
    auto description = testing::syntheticTokenizer();
    description["post_processor"] = nullptr;
    TemporaryFolder bare;
    bare.write("tokenizer.json", description.dump());
    auto bareEncoder = testing::fakeEncoder(bare, log);
    EXPECT_EQ(failure([&] { bareEncoder->tokenize({"a", ""}, EmbeddingTask::raw); }),
              "Text exceeds 8192 tokens; chunk explicitly");
}

TEST_F(TextEncoderTest, EncodePadsTheBatchAndRunsOneForwardPass) {
    const auto short_ = plain("the");
    const auto long_ = plain("the quick brown fox");
    ASSERT_LT(short_.size(), long_.size());
    const auto vectors = encoder->encode({"the", "the quick brown fox"}, EmbeddingTask::raw, 256);

    const auto calls = log->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.dimensions, 256);
    EXPECT_FALSE(call.mediaShape);
    ASSERT_EQ(call.ids.size(), 2u);
    EXPECT_EQ(call.ids[1], long_);
    std::vector<std::int64_t> padded = short_, mask(long_.size(), 0);
    padded.resize(long_.size(), 0);
    std::fill_n(mask.begin(), short_.size(), 1);
    EXPECT_EQ(call.ids[0], padded);
    EXPECT_EQ(call.mask[0], mask);
    EXPECT_EQ(call.mask[1], std::vector<std::int64_t>(long_.size(), 1));

    ASSERT_EQ(vectors.size(), 2u);
    for (const auto& vector : vectors) {
        ASSERT_EQ(vector.size(), 256u);
        double sum = 0;
        for (float value : vector) sum += value * value;
        EXPECT_NEAR(sum, 1.0, 1e-5);
    }
    EXPECT_NE(vectors[0], vectors[1]);
}

TEST_F(TextEncoderTest, EncodeTokensPassesTheBatchAndCutsRowsInOrder) {
    const TokenRows ids = {{2, 40, 41, 1}, {2, 50, 1, 0}}, mask = {{1, 1, 1, 1}, {1, 1, 1, 0}};
    const auto vectors = encoder->encodeTokens(ids, mask, 128);
    const auto calls = log->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ids, ids);
    EXPECT_EQ(calls[0].mask, mask);
    EXPECT_EQ(calls[0].mediaToken, kImageSoftTokenID);
    ASSERT_EQ(vectors.size(), 2u);
    EXPECT_EQ(vectors[0], encoder->encodeTokens({ids[0]}, {mask[0]}, 128)[0]);
    EXPECT_EQ(vectors[1], encoder->encodeTokens({ids[1]}, {mask[1]}, 128)[0]);

    EXPECT_EQ(failure([&] { encoder->encodeTokens(ids, mask, 384); }),
              "Invalid text token batch, mask, context (1...8192), or dimensions");
    log->nonFinite = true;
    EXPECT_EQ(failure([&] { encoder->encodeTokens(ids, mask, 128); }), "Non-finite embedding");
    EXPECT_EQ(failure([&] { encoder->encode({"x"}, EmbeddingTask::raw, 128); }), "Non-finite embedding");
}

TEST_F(TextEncoderTest, WeightFormatIsTheTextModels) {
    EXPECT_EQ(encoder->weightFormat(), "unquantized");
    log->weightFormat = "affine4-g64";
    EXPECT_EQ(encoder->weightFormat(), "affine4-g64");
}

TEST_F(TextEncoderTest, ImageMarkersHoldOneSoftTokenPerCount) {
    for (std::int64_t count : {1, 256, 280}) {
        const auto ids = encoder->imageTokenIDs(count);
        std::string markers = "<|image>";
        for (std::int64_t i = 0; i < count; ++i) markers += "<|image|>";
        markers += "<image|>";
        EXPECT_EQ(ids, plain(markers));
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(count) + 4) << "bos, opening, closing and eos";
        EXPECT_EQ(std::count(ids.begin(), ids.end(), kImageSoftTokenID), count);
        EXPECT_EQ(ids[1], plain("<|image>")[1]);
    }
    for (std::int64_t count : {0, 281, -1}) {
        EXPECT_EQ(failure([&] { encoder->imageTokenIDs(count); }), "Image soft-token count must be 1...280")
            << count;
    }
}

}  // namespace
}  // namespace nimbret
