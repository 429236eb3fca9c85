/*
 * Checks how TextEncoder turns texts, ready-made token rows and pictures into unit vectors, using
 * fake towers that record their calls in one shared log. Texts go through prompting, tokenizing, a
 * length check and padding before a single forward pass; pictures become a row of marker ids whose
 * placeholders are filled with the vision tower's rows. Many tests compare the log with expected
 * ids and masks, or require it to be empty to show that a refused input never reached a model.
 * Flags set in the log stay set for the rest of a test, so the ones that break encoding come last.
 */
#include "EmbeddingGemma2/encoder/TextEncoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/vision/ImageProcessor.h"
#include "support/EmbeddingErrorMessage.h"
#include "support/FakeTowers.h"

namespace nimbret {
namespace {

using testsupport::FakeTextLog;
using testsupport::TemporaryFolder;

using testsupport::embeddingErrorMessage;

class TextEncoderTest : public ::testing::Test {
  protected:
    // The tokenizer file has to be written before the encoder is built on the folder, and `plain`
    // reads the same file later.
    TextEncoderTest() {
        testsupport::writeModelTokenizer(folder.path());
        encoder = testsupport::fakeEncoder(folder, log);
    }

    // The general tokenizer's own ids of `text`, for comparison.
    std::vector<std::int64_t> plain(const std::string& text) const {
        // Loads a fresh tokenizer on each call, so the expected ids do not come from the encoder
        // under test.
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
    // An empty text is still a valid input, since the prompt, bos and eos remain; only a batch
    // without texts is refused.
    EXPECT_EQ(lists[1], plain("task: search result | query: "));
    EXPECT_EQ(encoder->tokenize({"the fox"}, EmbeddingTask::document)[0],
              plain("title: none | text: the fox"));
    EXPECT_EQ(encoder->tokenize({"the fox"}, EmbeddingTask::raw)[0], plain("the fox"));
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->tokenize({}, EmbeddingTask::raw); }), "Empty batch");
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encode({}, EmbeddingTask::raw, 128); }), "Empty batch");
    EXPECT_TRUE(log->snapshot().empty());
}

TEST_F(TextEncoderTest, OneLongTextFailsTheWholeBatch) {
    // "€" never merges, so each one is one id; bos and eos make up the rest.
    const std::string exact = [] {
        std::string text;
        // 8190 ids from the text plus bos and eos make 8192, exactly the limit; one more character
        // makes 8193 and is refused.
        for (int i = 0; i < 8190; ++i) text += "€";
        return text;
    }();
    // Guards the counting that the rest of the test relies on: if the sign ever became more than
    // one id, the limit checks below would prove nothing.
    ASSERT_EQ(plain(exact).size(), 8192u);
    EXPECT_EQ(encoder->tokenize({"short", exact}, EmbeddingTask::raw)[1].size(), 8192u);
    const std::string message = "Text exceeds 8192 tokens; chunk explicitly";
    EXPECT_EQ(embeddingErrorMessage([&] {
                  encoder->tokenize({"short", exact + "€"}, EmbeddingTask::raw);
              }),
              message);
    // The long text now comes first, where above it came second, so the refusal does not depend on
    // its place in the batch.
    EXPECT_EQ(embeddingErrorMessage([&] {
                  encoder->encode({exact + "€", "short"}, EmbeddingTask::raw, 128);
              }),
              message);
    EXPECT_TRUE(log->snapshot().empty()) << "the text model must not run for a refused batch";
}

TEST_F(TextEncoderTest, AnEmptyEncodingIsRefusedLikeALongOne) {
    // Without a post-processor an empty text encodes to no ids at all.
    auto description = testsupport::syntheticTokenizer();
    // Only the second text of the batch becomes empty. It is refused with the same message as a
    // long one, so that message covers both ends of the allowed range, 1 to 8192.
    description["post_processor"] = nullptr;
    TemporaryFolder bare;
    bare.write("tokenizer.json", description.dump());
    auto bareEncoder = testsupport::fakeEncoder(bare, log);
    EXPECT_EQ(embeddingErrorMessage([&] {
                  bareEncoder->tokenize({"a", ""}, EmbeddingTask::raw);
              }),
              "Text exceeds 8192 tokens; chunk explicitly");
}

TEST_F(TextEncoderTest, EncodePadsTheBatchAndRunsOneForwardPass) {
    const auto short_ = plain("the");
    const auto long_ = plain("the quick brown fox");
    // With equal lengths there would be no padding to look at, and the checks below would pass
    // without testing it.
    ASSERT_LT(short_.size(), long_.size());
    const auto vectors = encoder->encode({"the", "the quick brown fox"}, EmbeddingTask::raw, 256);

    const auto calls = log->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    const auto& call = calls[0];
    EXPECT_EQ(call.dimensions, 256);
    EXPECT_FALSE(call.mediaShape);
    ASSERT_EQ(call.ids.size(), 2u);
    EXPECT_EQ(call.ids[1], long_);
    // The shorter row is filled up on the right with id 0, and its mask is 1 over its own ids and
    // 0 over the filling. For example, 3 ids next to a row of 6 give the mask 1 1 1 0 0 0.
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
    // The second row ends in one padding id with mask 0. Rows and masks given here must reach the
    // model unchanged, as encodeTokens takes batches that are already padded.
    const TokenRows ids = {{2, 40, 41, 1}, {2, 50, 1, 0}}, mask = {{1, 1, 1, 1}, {1, 1, 1, 0}};
    const auto vectors = encoder->encodeTokens(ids, mask, 128);
    const auto calls = log->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ids, ids);
    EXPECT_EQ(calls[0].mask, mask);
    // The image placeholder's id is passed along even for a batch without media.
    EXPECT_EQ(calls[0].mediaToken, kImageSoftTokenID);
    ASSERT_EQ(vectors.size(), 2u);
    // Encoding each row alone gives the same vector as in the batch, which shows that rows are cut
    // apart in input order and do not affect each other. The log was copied before these extra
    // calls, so the count of one still holds.
    EXPECT_EQ(vectors[0], encoder->encodeTokens({ids[0]}, {mask[0]}, 128)[0]);
    EXPECT_EQ(vectors[1], encoder->encodeTokens({ids[1]}, {mask[1]}, 128)[0]);

    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeTokens(ids, mask, 384); }),
              "Invalid text token batch, mask, context (1...8192), or dimensions");
    log->nonFinite = true;
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeTokens(ids, mask, 128); }), "Non-finite embedding");
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encode({"x"}, EmbeddingTask::raw, 128); }),
              "Non-finite embedding");
}

TEST_F(TextEncoderTest, WeightFormatIsTheTextModels) {
    EXPECT_EQ(encoder->weightFormat(), "unquantized");
    // Changed after the encoder was built, so the second answer shows that the format is asked of
    // the text model on each call and not stored at construction.
    log->weightFormat = "affine4-g64";
    EXPECT_EQ(encoder->weightFormat(), "affine4-g64");
}

TEST_F(TextEncoderTest, ImageMarkersHoldOneSoftTokenPerCount) {
    // Both ends of the allowed range and a value between them.
    for (std::int64_t count : {1, 256, 280}) {
        const auto ids = encoder->imageTokenIDs(count);
        std::string markers = "<|image>";
        for (std::int64_t i = 0; i < count; ++i) markers += "<|image|>";
        markers += "<image|>";
        EXPECT_EQ(ids, plain(markers));
        // A count of 256 gives 260 ids.
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(count) + 4) << "bos, opening, closing and eos";
        EXPECT_EQ(std::count(ids.begin(), ids.end(), kImageSoftTokenID), count);
        // Index 0 is bos, so the opening marker sits at index 1.
        EXPECT_EQ(ids[1], plain("<|image>")[1]);
    }
    for (std::int64_t count : {0, 281, -1}) {
        EXPECT_EQ(embeddingErrorMessage([&] { encoder->imageTokenIDs(count); }),
                  "Image soft-token count must be 1...280")
            << count;
    }
}

}  // namespace
}  // namespace nimbret

namespace nimbret {
namespace {

// A uniform grey picture prepared for `budget`.
PreparedImage preparedGrey(std::int64_t width, std::int64_t height, std::int64_t budget, std::uint8_t grey) {
    // The buffer holds three bytes per pixel, so 768 by 768 takes 1769472 bytes. All of them are
    // equal, which makes the grey level the only difference between two pictures of the same size.
    return ImageProcessor::prepare(
        RGBImage(width, height,
                 std::vector<std::uint8_t>(static_cast<std::size_t>(width * height * 3), grey)),
        budget);
}

TEST_F(TextEncoderTest, PicturesNeedTheVisionTowerLoaded) {
    const auto image = preparedGrey(768, 768, 280, 100);
    const std::string message = "Load vision weights with enableVision first";
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeImage(image, 768); }), message);
    encoder->enableVision(folder.path());
    EXPECT_EQ(encoder->encodeImage(image, 768).size(), 768u);
    encoder->disableVision();
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeImage(image, 768); }), message);
    encoder->disableVision();  // dropping an absent tower does nothing
    // Refused encodings do not try to load the tower by themselves; only enableVision does.
    EXPECT_EQ(log->visionLoads, 1);
}

TEST_F(TextEncoderTest, VisionLoadsInTheTextModelsPrecisionAndKeepsTheOldTowerOnFailure) {
    log->float32 = true;
    encoder->enableVision(folder.path());
    // Set after one successful load, so the next enableVision fails while a working tower is in
    // place. The new tower must replace the old one only once it has loaded.
    log->visionLoadFailure = "Unsupported vision configuration";
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->enableVision(folder.path()); }),
              "Unsupported vision configuration");
    EXPECT_EQ(encoder->encodeImage(preparedGrey(96, 96, 70, 7), 128).size(), 128u) << "old tower kept";
    // Both attempts are listed, the failed one too, and each was given the text model's precision.
    EXPECT_EQ(log->visionLoadPrecisions, (std::vector<bool>{true, true}));
}

TEST_F(TextEncoderTest, APictureRunsAsOneRowOfMarkersWithTheTowersRows) {
    encoder->enableVision(folder.path());
    const auto image = preparedGrey(768, 768, 280, 200);
    // Each soft token covers a block of 48 by 48 pixels: 768 / 48 = 16 blocks per side, and 16 ×
    // 16 = 256, within the budget of 280.
    ASSERT_EQ(image.softTokenCount(), 256);
    const auto vector = encoder->encodeImage(image, 512);
    ASSERT_EQ(vector.size(), 512u);
    const auto calls = log->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ids, TokenRows{encoder->imageTokenIDs(256)});
    EXPECT_EQ(calls[0].mask, TokenRows{std::vector<std::int64_t>(256 + 4, 1)});
    // The rows match the 256 placeholders only; bos, eos and the two markers get no row from the
    // tower.
    EXPECT_EQ(calls[0].mediaShape, (std::vector<std::int64_t>{256, 512}));
    EXPECT_EQ(calls[0].mediaToken, kImageSoftTokenID);
    // This second encoding is not in `calls`, which was copied before it.
    EXPECT_NE(vector, encoder->encodeImage(preparedGrey(768, 768, 280, 10), 512))
        << "pixels reach the vector";
}

TEST_F(TextEncoderTest, PictureChecksComeBeforeTheTowerRuns) {
    encoder->enableVision(folder.path());
    const auto image = preparedGrey(768, 768, 280, 200);
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeImage(image, 384); }),
              "Unsupported embedding dimensions");
    auto tooMany = image;
    // Only the width is changed and the pixel data still belongs to the smaller picture, so this
    // object is fit for nothing but a check that comes before the tower runs.
    tooMany.width = 48 * 21;  // 21 × 16 blocks = 336 soft tokens
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeImage(tooMany, 768); }),
              "Image soft-token count must be 1...280");
    // Neither tower has run after the two refusals, so both checks come before any model work.
    EXPECT_EQ(log->visionForwards, 0);
    EXPECT_TRUE(log->snapshot().empty());

    log->nonFinite = true;
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeImage(image, 768); }), "Non-finite image embedding");
}

TEST_F(TextEncoderTest, MarkersThatDoNotMatchTheSoftTokensFail) {
    // A tokenizer that does not give the soft token the text model's id leaves no placeholder to fill.
    TemporaryFolder plainFolder;
    plainFolder.write("tokenizer.json", testsupport::syntheticTokenizer().dump());
    auto mismatched = testsupport::fakeEncoder(plainFolder, log);
    // Without a loaded tower the call would stop at the "Load vision weights" error and never
    // reach the comparison of counts.
    mismatched->enableVision(plainFolder.path());
    const auto image = preparedGrey(768, 768, 280, 200);
    EXPECT_EQ(embeddingErrorMessage([&] { mismatched->encodeImage(image, 768); }),
              "Media token/feature count mismatch");

    // A tower that yields one row more than the markers hold.
    encoder->enableVision(folder.path());
    // The tower now gives 257 rows for 256 placeholders. The counts have to be equal, so surplus
    // rows are an error and are not dropped.
    log->visionRowDelta = 1;
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeImage(image, 768); }),
              "Media token/feature count mismatch");
}

TEST_F(TextEncoderTest, ImageFilesAreDecodedPreparedAndEncoded) {
    encoder->enableVision(folder.path());
    // A path that does not exist and a file that is not a picture give the same message, so
    // callers cannot tell the two apart by it.
    EXPECT_EQ(embeddingErrorMessage([&] { encoder->encodeImage(folder.path() / "missing.png", 280, 768); }),
              "Cannot decode image or image exceeds 40 megapixels");
    EXPECT_EQ(
        embeddingErrorMessage([&] { encoder->encodeImage(folder.path() / "tokenizer.json", 100, 768); }),
        "Cannot decode image or image exceeds 40 megapixels");
    EXPECT_EQ(log->visionForwards, 0);
}

}  // namespace
}  // namespace nimbret

namespace nimbret {
namespace {

TEST_F(TextEncoderTest, MemoryFiguresAndDroppingTheTowerEmptiesTheCache) {
    // The figures are a copy taken at the time of the call, which is why they are read again after
    // the tower is dropped.
    auto figures = encoder->memory();
    ASSERT_EQ(figures.size(), 3u);
    // The peak is the highest value that active memory has reached, so it can never be below the
    // current one.
    EXPECT_GE(figures.at("mlx_peak_bytes"), figures.at("mlx_active_bytes"));
    EXPECT_GE(figures.at("mlx_cache_bytes"), 0);
    encoder->enableVision(folder.path());
    // Encoding first gives the towers some work, so the empty cache below is measured after use
    // and not on a fresh encoder.
    encoder->encodeImage(preparedGrey(96, 96, 70, 7), 768);
    encoder->disableVision();
    figures = encoder->memory();
    EXPECT_EQ(figures.at("mlx_cache_bytes"), 0);
    EXPECT_GE(figures.at("mlx_peak_bytes"), figures.at("mlx_active_bytes"));
}

}  // namespace
}  // namespace nimbret
