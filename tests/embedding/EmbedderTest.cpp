/*
 * Pins down the exact prompt strings, the normalization of vectors, the hashing of a title and
 * text pair, and what the Embedder base class answers when a subclass supplies only the required
 * methods. The last part runs on MinimalEmbedder, which builds its vectors from the sizes of its
 * input, so a result can be predicted without a model. Its call counter shows when image work
 * really takes place.
 */
#include "NimbretCore/embedding/Embedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "NimbretCore/embedding/EmbeddingGemmaPrompt.h"

namespace nimbret {
namespace {

TEST(EmbeddingGemmaPrompt, QueryAndDocumentForms) {
    EXPECT_EQ(EmbeddingGemmaPrompt::query(""), "task: search result | query: ");
    EXPECT_EQ(EmbeddingGemmaPrompt::query("when is the flight"),
              "task: search result | query: when is the flight");
    EXPECT_EQ(EmbeddingGemmaPrompt::document({"", "abc"}), "title: none | text: abc");
    EXPECT_EQ(EmbeddingGemmaPrompt::document({"Notes", "abc"}), "title: Notes | text: abc");
    // Only an empty title becomes "none". Two spaces count as a title and are kept, so four spaces
    // stand between the colon and the bar.
    EXPECT_EQ(EmbeddingGemmaPrompt::document({"  ", ""}), "title:    | text: ");
    EXPECT_EQ(EmbeddingGemmaPrompt::document({"none", "x"}), EmbeddingGemmaPrompt::document({"", "x"}));
}

TEST(L2Normalized, Cases) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    // The length is 5, so the parts become 3/5 and 4/5.
    EXPECT_EQ(l2Normalized({3, 4}), (std::vector<float>{0.6f, 0.8f}));
    // A zero vector has no length to divide by and comes back as it is.
    EXPECT_EQ(l2Normalized({0, 0, 0}), (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(l2Normalized({}), std::vector<float>{});
    // A NaN makes the length NaN too. The vector then stays unscaled, so 1 and 2 survive instead
    // of turning into NaN.
    auto withNaN = l2Normalized({1, nan, 2});
    ASSERT_EQ(withNaN.size(), 3u);
    EXPECT_EQ(withNaN[0], 1);
    EXPECT_TRUE(std::isnan(withNaN[1]));
    EXPECT_EQ(withNaN[2], 2);
    auto unit = l2Normalized({-2, 0, 0, 0});
    EXPECT_EQ(unit, (std::vector<float>{-1, 0, 0, 0}));
}

TEST(EmbeddingDocument, TitleAndTextBothMakeTheKey) {
    std::unordered_map<EmbeddingDocument, int> cache;
    cache[{"A", "text"}] = 1;
    cache[{"B", "text"}] = 2;
    // Equal to the first key in both fields, so it overwrites the 1 and the map stays at two
    // entries.
    cache[{"A", "text"}] = 3;
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ((cache[{"A", "text"}]), 3);
    EXPECT_NE((EmbeddingDocument{"A", "text"}), (EmbeddingDocument{"B", "text"}));
}

// Provides only the required slots, so the contract's defaults answer the rest.
class MinimalEmbedder final : public Embedder {
  public:
    // Mutable because embedImages is const, yet has to count its calls.
    mutable std::atomic<int> imageCalls{0};

    std::string modelID() const override { return "minimal"; }
    int dimension() const override { return 2; }
    bool supportsImages() const override { return true; }
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override {
        return std::vector<std::vector<float>>(queries.size(), {1, 0});
    }
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const override {
        std::vector<std::vector<float>> vectors;
        for (const auto& document : documents)
            vectors.push_back({float(document.title.size()), float(document.text.size())});
        return vectors;
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override {
        imageCalls++;
        std::vector<std::vector<float>> vectors;
        for (const auto& image : images) vectors.push_back({float(image->width()), float(image->height())});
        return vectors;
    }
};

Picture picture(std::size_t width, std::size_t height) {
    // Four bytes per pixel: a 3 by 2 picture needs 24.
    return std::make_shared<const BitmapImage>(
        width, height, std::vector<std::uint8_t>(width * height * 4, 255), AlphaMode::opaque);
}

TEST(Embedder, DefaultsAnswerPassagesAsDocumentsAndPrepareLazily) {
    auto embedder = std::make_shared<MinimalEmbedder>();
    EXPECT_TRUE(embedder->supportsPassageRefinement());
    std::vector<EmbeddingDocument> passages{{"ab", "cde"}, {"", "f"}};
    // Both sides are {2, 3} and {0, 1}, the title and text lengths.
    EXPECT_EQ(embedder->embedPassages(passages), embedder->embedDocuments(passages));

    auto prepared = embedder->prepareImage(picture(3, 2));
    EXPECT_EQ(embedder->imageCalls.load(), 0);  // preparing does no work
    // Watches without owning: after the reset below, lock() can succeed only if the prepared value
    // holds a share.
    std::weak_ptr<const Embedder> watch = embedder;
    embedder.reset();  // the prepared value keeps its embedder
    EXPECT_EQ(prepared.vector(), (std::vector<float>{3, 2}));
    EXPECT_EQ(prepared.vector(), (std::vector<float>{3, 2}));
    auto kept = watch.lock();
    ASSERT_TRUE(kept);
    EXPECT_EQ(static_cast<const MinimalEmbedder&>(*kept).imageCalls.load(), 2);  // nothing is cached
}

}  // namespace
}  // namespace nimbret
