/*
 * Checks the embedder's own work around the models: prompts, choice of tokenizer, padding, the
 * length limit, pictures, and when the vision tower is loaded and released. The towers are fakes
 * that note the calls they get in a FakeTextLog, which the fixture shares with them and the tests
 * read back after each step. A text is prompted, tokenised by the fast tokenizer or, where that
 * one declines, by the general one, and joins a padded batch for the encoder. A picture loads the
 * tower if none is held, and unloadVision releases it. Tests that count calls depend on a fresh
 * log, which each fixture object brings along.
 */
#include "embedder/GemmaEmbedder.h"

#include <gtest/gtest.h>

#include <ATen/ATen.h>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/tensor/TensorMemory.h"
#include "NimbretCore/embedding/EmbeddingGemmaPrompt.h"
#include "support/EmbeddingErrorMessage.h"
#include "support/FakeTowers.h"

namespace nimbret {
namespace {

using testsupport::FakeTextLog;
using testsupport::TemporaryFolder;

using testsupport::embeddingErrorMessage;

// A picture of one colour; `alpha` 0 makes it fully transparent (premultiplied, so its colour bytes are 0).
Picture uniformPicture(std::size_t width, std::size_t height, std::uint8_t red, std::uint8_t green,
                       std::uint8_t blue, std::uint8_t alpha = 255) {
    std::vector<std::uint8_t> pixels;
    for (std::size_t i = 0; i < width * height; ++i) {
        // Appends red, green, blue and alpha for each pixel, so an 8 by 8 picture has 256 bytes.
        // The bytes are stored as given: for an alpha below 255 the caller must pass colours that
        // are already multiplied by it.
        for (std::uint8_t value : {red, green, blue, alpha}) pixels.push_back(value);
    }
    return std::make_shared<BitmapImage>(width, height, std::move(pixels),
                                         alpha == 255 ? AlphaMode::opaque : AlphaMode::premultiplied);
}

// Appends the piece `count` times; a count of zero or less gives an empty string. Used with "€" it
// sets the number of ids exactly, as each sign stays one token.
std::string repeated(const std::string& piece, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += piece;
    return text;
}

class GemmaEmbedderTest : public ::testing::Test {
  protected:
    // Members are constructed before this body runs, so the folder exists by now. The file is
    // written here because both the fast and the general tokenizer read it from the folder.
    GemmaEmbedderTest() { testsupport::writeModelTokenizer(folder.path()); }

    // An embedder over the fake towers, with dimension 768 and the given budget.
    std::shared_ptr<GemmaEmbedder> make(bool fastTokenizer, int imageTokens = 70) const {
        std::optional<GemmaTokenizer> tokenizer;
        // Left empty, the optional makes the embedder send each text to the general tokenizer.
        if (fastTokenizer) tokenizer.emplace(folder.path() / "tokenizer.json");
        return std::make_shared<GemmaEmbedder>(
            GemmaEmbedder::modelIdentifier(std::nullopt, 768, imageTokens, fastTokenizer), 768, imageTokens,
            testsupport::fakeEncoder(folder, log), std::move(tokenizer), folder.path());
    }

    // Reads the tokenizer file itself and does not go through the embedder, so the expected ids
    // are obtained independently of the code under test.
    std::vector<std::int64_t> general(const std::string& text) const {
        return GeneralTokenizer(folder.path()).encode(text);
    }

    TemporaryFolder folder;
    // Shared with the fake encoder, so that what the fakes write during a call can be seen here,
    // and a failure set here is seen by them.
    std::shared_ptr<FakeTextLog> log = std::make_shared<FakeTextLog>();
};

TEST_F(GemmaEmbedderTest, ModelIdentifierNamesDigestDimensionBudgetAndTokenizer) {
    // Eight distinct characters and 56 fillers make a 64-character digest. If the cut were longer
    // or shorter than eight, the expected identifiers would not match.
    const std::string digest = "0123abcd" + std::string(56, 'e');
    // A shorter digest is used whole, and an empty one leaves nothing after the "@". The cut
    // counts characters and not bytes: "é1234567890" keeps "é1234567", which is eight characters
    // but nine bytes. A number, an array, broken JSON or another key all give "local".
    const std::vector<std::tuple<std::optional<std::string>, bool, std::string>> cases = {
        {"{\"source_sha256\":\"" + digest + "\",\"bits\":4}", true, "embeddinggemma-2@0123abcd/d768/i280/hf"},
        {"{\"source_sha256\":\"" + digest + "\"}", false, "embeddinggemma-2@0123abcd/d768/i280"},
        {"{\"source_sha256\":\"9f8e7\"}", true, "embeddinggemma-2@9f8e7/d768/i280/hf"},
        {"{\"source_sha256\":\"\"}", true, "embeddinggemma-2@/d768/i280/hf"},
        {"{\"source_sha256\":\"é1234567890\"}", true, "embeddinggemma-2@é1234567/d768/i280/hf"},
        {"{\"output_sha256\":\"" + digest + "\"}", true, "embeddinggemma-2@local/d768/i280/hf"},
        {"{\"source_sha256\":12345678}", true, "embeddinggemma-2@local/d768/i280/hf"},
        {"[\"source_sha256\"]", true, "embeddinggemma-2@local/d768/i280/hf"},
        {"{\"source_sha256\":", true, "embeddinggemma-2@local/d768/i280/hf"},
        {std::nullopt, true, "embeddinggemma-2@local/d768/i280/hf"},
        {std::nullopt, false, "embeddinggemma-2@local/d768/i280"},
    };
    for (const auto& [manifest, fast, expected] : cases) {
        TemporaryFolder model;
        // Without a manifest nothing is written and the folder stays empty, which covers reading a
        // file that does not exist.
        if (manifest) model.write("nimbret-model.json", *manifest);
        EXPECT_EQ(GemmaEmbedder::modelIdentifier(GemmaEmbedder::readManifest(model.path()), 768, 280, fast),
                  expected)
            << manifest.value_or("(no manifest)");
    }
    EXPECT_EQ(GemmaEmbedder::modelIdentifier(std::nullopt, 256, 70, false),
              "embeddinggemma-2@local/d256/i70");
}

TEST_F(GemmaEmbedderTest, TextsArePromptedThenTokenisedByTheFastTokenizer) {
    const auto embedder = make(true);
    // A second tokenizer built from the same file gives the expected ids. Its optional result is
    // dereferenced directly below, which is valid because none of these prompted texts holds an
    // added token.
    const GemmaTokenizer fast(folder.path() / "tokenizer.json");
    embedder->embedQueries({"x"});
    embedder->embedDocuments({{"", "y"}});
    embedder->embedPassages({{"", "y"}});
    const auto calls = log->snapshot();
    ASSERT_EQ(calls.size(), 3u);
    // The expected strings spell out the whole prompt, so a changed space or word in it fails
    // here. An empty title is written as "none".
    EXPECT_EQ(calls[0].ids[0], *fast.encode("task: search result | query: x"));
    EXPECT_EQ(calls[1].ids[0], *fast.encode("title: none | text: y"));
    EXPECT_EQ(calls[2].ids, calls[1].ids) << "a passage is embedded exactly like a document";
    EXPECT_EQ(calls[0].dimensions, 768);
    EXPECT_EQ(embedder->tokenizeDocuments({{"Notes", "y"}})[0], *fast.encode("title: Notes | text: y"));
}

TEST_F(GemmaEmbedderTest, ABatchIsPaddedToItsLongestTextInOneCall) {
    const auto embedder = make(true);
    // "€" never merges: the prompted texts differ by exactly two ids.
    const auto lists =
        embedder->tokenizeFormatted({EmbeddingGemmaPrompt::query("€"), EmbeddingGemmaPrompt::query("€€€")});
    // Guards the arithmetic below, which takes for granted that the longer text has exactly two
    // ids more.
    ASSERT_EQ(lists[1].size(), lists[0].size() + 2);
    const auto vectors = embedder->embedQueries({"€", "€€€"});
    const auto calls = log->snapshot();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::int64_t> padded = lists[0], mask(lists[1].size(), 1);
    padded.resize(lists[1].size(), 0);
    // The two places added by padding get mask 0, and the ids there are 0. If the short text had
    // 12 ids and the long one 14, places 13 and 14 of the first row would be padding, while the
    // second row's mask is all ones.
    mask[mask.size() - 1] = mask[mask.size() - 2] = 0;
    EXPECT_EQ(calls[0].ids, (TokenRows{padded, lists[1]}));
    EXPECT_EQ(calls[0].mask, (TokenRows{mask, std::vector<std::int64_t>(lists[1].size(), 1)}));
    ASSERT_EQ(vectors.size(), 2u);
    EXPECT_EQ(vectors[0].size(), 768u);
    EXPECT_NE(vectors[0], vectors[1]);
}

TEST_F(GemmaEmbedderTest, EmptyListsReturnAtOnceWithoutTheModel) {
    const auto embedder = make(true);
    EXPECT_TRUE(embedder->embedQueries({}).empty());
    EXPECT_TRUE(embedder->embedDocuments({}).empty());
    EXPECT_TRUE(embedder->embedPassages({}).empty());
    EXPECT_TRUE(embedder->embedImages({}).empty());
    EXPECT_TRUE(embedder->tokenizeFormatted({}).empty());
    EXPECT_TRUE(make(false)->tokenizeFormatted({}).empty());
    EXPECT_TRUE(log->snapshot().empty());
    EXPECT_EQ(log->visionLoads, 0);
    // Failed attempts are listed here too, while visionLoads counts only loads that succeeded. An
    // empty list therefore means that no load was even tried.
    EXPECT_TRUE(log->visionLoadPrecisions.empty());
}

TEST_F(GemmaEmbedderTest, TheFastPathAcceptsExactly8192Tokens) {
    const auto embedder = make(true);
    const std::string exact = repeated("€", 8190);  // with bos and eos: 8192 ids
    // The short neighbour shows that the limit holds for each text and not for the batch, whose
    // ids together come to more than 8192.
    EXPECT_EQ(embedder->tokenizeFormatted({"short", exact})[1].size(), 8192u);
    EXPECT_EQ(embeddingErrorMessage([&] {
                  embedder->tokenizeFormatted({"short", exact + "€"});
              }),
              "Text exceeds 8192 tokens");
    // The same text that fits on its own fails here, because the document prompt adds ids and the
    // limit counts the text after prompting.
    EXPECT_EQ(embeddingErrorMessage([&] {
                  embedder->embedDocuments({{"", "short"}, {"", exact}});
              }),
              "Text exceeds 8192 tokens");
    EXPECT_TRUE(log->snapshot().empty()) << "one long text fails the whole call before the model";
}

TEST_F(GemmaEmbedderTest, DeclinedTextsGoToTheGeneralTokenizerAndItsLimit) {
    const auto embedder = make(true);
    const GemmaTokenizer fast(folder.path() / "tokenizer.json");
    // A text holding an added token's text is declined by the fast tokenizer, and only that text.
    const std::string marked = "the <|image|> fox";
    // Makes sure that the fast tokenizer really declines this text; otherwise the comparison with
    // the general one would not show which of them was used.
    ASSERT_FALSE(fast.encode(marked));
    const auto lists = embedder->tokenizeFormatted({"the fox", marked});
    EXPECT_EQ(lists[0], *fast.encode("the fox"));
    EXPECT_EQ(lists[1], general(marked));

    // The 8190 signs fill the limit together with bos and eos, and the marker comes on top. The
    // marker also sends the text to the general tokenizer, whose message ends in "chunk
    // explicitly", so the wording tells which of the two refused it.
    const std::string longMarked = "<|image|>" + repeated("€", 8190);
    EXPECT_EQ(embeddingErrorMessage([&] {
                  embedder->tokenizeFormatted({"the fox", longMarked});
              }),
              "Text exceeds 8192 tokens; chunk explicitly");

    const auto generalOnly = make(false);
    EXPECT_EQ(generalOnly->tokenizeFormatted({"the fox", marked}),
              (TokenRows{general("the fox"), general(marked)}));
    // No marker is needed here, since there is no fast tokenizer to decline the text. The query
    // prompt is what takes it over the limit.
    EXPECT_EQ(embeddingErrorMessage([&] {
                  generalOnly->embedQueries({"x", repeated("€", 8190)});
              }),
              "Text exceeds 8192 tokens; chunk explicitly");
    EXPECT_TRUE(log->snapshot().empty());
}

TEST_F(GemmaEmbedderTest, PicturesAreDrawnOnWhite) {
    const auto embedder = make(true);
    const auto transparent = embedder->embedImages({uniformPicture(8, 8, 0, 0, 0, 0)});
    const auto white = embedder->embedImages({uniformPicture(8, 8, 255, 255, 255)});
    const auto red = embedder->embedImages({uniformPicture(8, 8, 255, 0, 0)});
    ASSERT_EQ(transparent.size(), 1u);
    EXPECT_EQ(transparent[0].size(), 768u);
    // The transparent picture's colour bytes are all 0, so it would come out black if its alpha
    // were ignored. Drawn on white it has the same pixels as the white picture, and the vectors
    // can be compared exactly.
    EXPECT_EQ(transparent, white);
    // Without this the equality above would also hold for a tower that ignored its pixels.
    EXPECT_NE(red, white);
    EXPECT_EQ(embeddingErrorMessage([&] { embedder->embedImages({nullptr}); }), "Couldn't draw the image");
}

TEST_F(GemmaEmbedderTest, TheVisionTowerLoadsOnTheFirstPictureAndAfterEachUnload) {
    const auto embedder = make(true);
    embedder->unloadVision();  // before any picture: nothing happens
    const auto picture = uniformPicture(8, 8, 10, 20, 30);
    const auto first = embedder->embedImages({picture, picture});
    EXPECT_EQ(first[0], first[1]);
    // A second call, after one that already held two pictures, must find the tower still there:
    // three pictures so far and one load.
    embedder->embedImages({picture});
    EXPECT_EQ(log->visionLoads, 1);
    EXPECT_EQ(log->visionTowersAlive, 1);
    embedder->unloadVision();
    EXPECT_EQ(log->visionTowersAlive, 0) << "the tower itself is released, not only marked unloaded";
    // Unloading twice in a row must do no harm, and the next picture must still be able to load
    // the tower.
    embedder->unloadVision();
    EXPECT_EQ(embedder->embedImages({picture}), (std::vector<std::vector<float>>{first[0]}));
    EXPECT_EQ(log->visionLoads, 2);
    EXPECT_EQ(log->visionLoadPrecisions, (std::vector<bool>{false, false})) << "bfloat16 like the text model";
}

// The end of an indexing run: what the passes freed goes back to the system whether or not a picture
// loaded the tower.
TEST_F(GemmaEmbedderTest, UnloadingEmptiesTheTensorCacheWithOrWithoutATower) {
    const auto embedder = make(true);
    TensorMemory::install();
    // The round without a picture has to come first: the embedder has not held a tower by then, so
    // the cache must be emptied even when there is none to release.
    for (const bool withPicture : {false, true}) {
        SCOPED_TRACE(withPicture ? "after a picture" : "after texts only");
        embedder->embedDocuments({{"", "a document"}});
        if (withPicture) embedder->embedImages({uniformPicture(8, 8, 10, 20, 30)});
        (void)at::empty({1 << 18}, at::kFloat);  // a freed buffer, kept in the cache for reuse
        // The buffer of 2^18 floats, 1 MiB, dropped on the line above must be in the cache by now.
        // If the cache were empty already, the zero below would show nothing about unloadVision.
        ASSERT_GT(TensorMemory::cacheBytes(), 0u);
        embedder->unloadVision();
        EXPECT_EQ(TensorMemory::cacheBytes(), 0u);
        EXPECT_EQ(log->visionTowersAlive, 0);
    }
}

TEST_F(GemmaEmbedderTest, AFailedVisionLoadIsTriedAgainByTheNextPicture) {
    const auto embedder = make(true);
    const auto picture = uniformPicture(8, 8, 10, 20, 30);
    // Stays set until it is reset, so both calls below fail, each by its own attempt to load. The
    // failure must not be remembered in a way that blocks the third.
    log->visionLoadFailure = "Weight keys mismatch";
    EXPECT_EQ(embeddingErrorMessage([&] { embedder->embedImages({picture}); }), "Weight keys mismatch");
    // Preparing the picture does not touch the tower; the load and its error come only with
    // vector().
    EXPECT_EQ(embeddingErrorMessage([&] { embedder->prepareImage(picture).vector(); }),
              "Weight keys mismatch");
    log->visionLoadFailure.reset();
    EXPECT_EQ(embedder->embedImages({picture}).size(), 1u);
    // Two failed attempts and one that succeeded make three entries here, against a single counted
    // load.
    EXPECT_EQ(log->visionLoadPrecisions.size(), 3u);
    EXPECT_EQ(log->visionLoads, 1);
}

TEST_F(GemmaEmbedderTest, APreparedPictureRunsTheTowerOnlyWhenAskedAndEachTime) {
    const auto embedder = make(true);
    const auto prepared = embedder->prepareImage(uniformPicture(8, 8, 10, 20, 30));
    EXPECT_EQ(log->visionLoads, 0);
    EXPECT_EQ(log->visionForwards, 0);
    const auto vector = prepared.vector();
    EXPECT_EQ(prepared.vector(), vector);
    // One forward pass for each of the two vector() calls: the result is not kept in the prepared
    // picture, so a caller who needs it twice should hold on to it.
    EXPECT_EQ(log->visionForwards, 2);
    EXPECT_EQ(embedder->embedImages({uniformPicture(8, 8, 10, 20, 30)})[0], vector);
}

TEST_F(GemmaEmbedderTest, ABadImageBudgetFailsEveryPictureButNoText) {
    // The budget of 100 is accepted when the embedder is built and refused only when a picture is
    // used, which is why the text at the end still succeeds.
    const auto embedder = make(true, 100);
    const std::string message = "Image budget must be 70, 140 or 280; dimensions must be 1...20000";
    const auto picture = uniformPicture(8, 8, 10, 20, 30);
    EXPECT_EQ(embeddingErrorMessage([&] { embedder->embedImages({picture}); }), message);
    // Here prepareImage itself throws, without waiting for vector(), unlike a failed load of the
    // tower.
    EXPECT_EQ(embeddingErrorMessage([&] { embedder->prepareImage(picture); }), message);
    // The budget is checked before the tower is loaded, so a wrong setting does not cost a load.
    EXPECT_EQ(log->visionLoads, 0);
    EXPECT_EQ(embedder->embedQueries({"x"}).size(), 1u);
}

}  // namespace
}  // namespace nimbret
