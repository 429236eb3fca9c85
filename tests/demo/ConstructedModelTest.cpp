// The demonstration's constructed model: its word space puts tokens that share their company near each
// other, and the model folder it writes embeds texts as bags of those words through the real embedder.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "EmbeddingGemma2/encoder/TextEncoder.h"
#include "EmbeddingGemma2/tokenizer/GeneralTokenizer.h"
#include "embedder/GemmaEmbedder.h"
#include "support/TemporaryFolder.h"
#include "support/TokenizerFixture.h"
#include "support/demo/ConstructedModel.h"
#include "support/demo/WordSpace.h"

namespace nimbret::demo {
namespace {

// The test support's synthetic tokenizer, as the constructed model takes descriptions.
nlohmann::json synthetic() {
    return nlohmann::json::parse(testsupport::syntheticTokenizer(0).dump());
}

double cosine(const std::vector<float>& a, const std::vector<float>& b) {
    double dot = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += double(a[i]) * b[i];
        aa += double(a[i]) * a[i];
        bb += double(b[i]) * b[i];
    }
    return aa == 0 || bb == 0 ? 0 : dot / std::sqrt(aa * bb);
}

double rowCosine(const at::Tensor& vectors, std::int64_t a, std::int64_t b) {
    return at::cosine_similarity(vectors[a], vectors[b], 0).item<double>();
}

const std::vector<std::vector<std::string>> kTopics = {
    {"bread", "flour", "oven", "dough", "yeast", "loaf", "crust", "butter"},
    {"tax", "refund", "income", "salary", "pension", "deduction", "bank", "invoice"},
    {"train", "station", "ticket", "platform", "railway", "carriage", "journey", "timetable"},
};
const std::vector<std::string> kCommonWords = {"the", "and", "with", "for"};

// Documents each on one topic: words of that topic among common words, seeded.
std::vector<CorpusDocument> topicCorpus(int perTopic) {
    std::mt19937 random(7);
    std::vector<CorpusDocument> corpus;
    for (int d = 0; d < perTopic; ++d) {
        for (std::size_t t = 0; t < kTopics.size(); ++t) {
            std::string text;
            for (int w = 0; w < 40; ++w) {
                const auto& words = w % 3 == 2 ? kCommonWords : kTopics[t];
                text += (text.empty() ? "" : " ") + words[random() % words.size()];
            }
            corpus.push_back({"note " + std::to_string(d), text});
        }
    }
    return corpus;
}

// The synthetic tokenizer with each word of `words` one token when a space precedes it: merges that build
// "▁" + the word letter by letter.
nlohmann::json wordTokenizer(const std::vector<std::string>& words) {
    auto tokenizer = synthetic();
    auto& vocabulary = tokenizer["model"]["vocab"];
    auto& merges = tokenizer["model"]["merges"];
    std::int64_t next = vocabularySize(tokenizer);
    std::set<std::pair<std::string, std::string>> known;
    for (const auto& word : words) {
        std::string built = "\u2581";
        for (char c : word) {
            const std::string letter(1, c);
            if (known.insert({built, letter}).second) {
                merges.push_back(nlohmann::json::array({built, letter}));
                if (!vocabulary.contains(built + letter)) vocabulary[built + letter] = next++;
            }
            built += letter;
        }
    }
    return tokenizer;
}

std::vector<std::string> allWords() {
    std::vector<std::string> words = kCommonWords;
    for (const auto& topic : kTopics) words.insert(words.end(), topic.begin(), topic.end());
    for (const char* word :
         {"none", "text", "title", "task", "search", "result", "query", "note", "Bread", "TAX"})
        words.push_back(word);
    return words;
}

TEST(WordSpaceTest, TokensOfOneTopicLieNearerThanTokensOfAnother) {
    // Token ids: topic t's words are 10·(t + 1) + i, the common words 1 to 4.
    std::mt19937 random(3);
    std::vector<std::vector<std::int64_t>> documents;
    for (int d = 0; d < 60; ++d) {
        const int topic = d % 3;
        std::vector<std::int64_t> ids;
        for (int w = 0; w < 30; ++w)
            ids.push_back(w % 3 == 2 ? 1 + random() % 4 : 10 * (topic + 1) + random() % 8);
        documents.push_back(ids);
    }
    WordSpaceOptions options;
    options.dimensions = 16;
    const auto vectors = wordVectors(documents, 64, /*ignored=*/{2}, options);
    ASSERT_EQ(vectors.sizes(), (at::IntArrayRef{64, 16}));

    double within = 0, across = 0;
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j) {
            if (i != j) within += rowCosine(vectors, 10 + i, 10 + j);
            across += rowCosine(vectors, 10 + i, 20 + j) + rowCosine(vectors, 10 + i, 30 + j);
        }
    }
    EXPECT_GT(within / 56, 0.5);
    EXPECT_LT(across / 128, 0.1);
    for (int i = 0; i < 8; ++i) {
        for (int j = 0; j < 8; ++j)
            EXPECT_GT(rowCosine(vectors, 20 + i, 20 + (i + 1) % 8), rowCosine(vectors, 20 + i, 30 + j));
    }

    // Unseen and ignored tokens have no vector; tokens of one topic weigh more than those found nearly
    // everywhere.
    EXPECT_EQ(vectors[0].abs().sum().item<double>(), 0);
    EXPECT_EQ(vectors[2].abs().sum().item<double>(), 0);
    EXPECT_EQ(vectors[63].abs().sum().item<double>(), 0);
    EXPECT_GT(vectors[10].norm().item<double>(), 2 * vectors[1].norm().item<double>());

    EXPECT_THROW(wordVectors({{1, 64}}, 64, {}), std::invalid_argument);
    EXPECT_EQ(wordVectors({}, 8, {}, options).abs().sum().item<double>(), 0);
}

TEST(ConstructedModelTest, PictureMarkersTakeTheIdsTheEncoderExpects) {
    // A description without the markers, as the real one: they replace the added tokens at their ids. The
    // synthetic one has them, and only its soft token moves.
    auto plain = synthetic();
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& token : plain["added_tokens"]) {
        if (token["content"].get<std::string>().find("image") == std::string::npos) kept.push_back(token);
    }
    plain["added_tokens"] = kept;
    for (std::int64_t id : {kImageSoftTokenID, kPictureOpeningID, kPictureClosingID}) {
        const std::string name = "<unused" + std::to_string(id) + ">";
        plain["added_tokens"].push_back({{"id", id}, {"content", name}, {"special", false}});
        plain["model"]["vocab"][name] = id;
    }

    for (const auto& description : {plain, synthetic()}) {
        const auto marked = withPictureMarkers(description);
        EXPECT_EQ(vocabularySize(marked), std::max(vocabularySize(description), kImageSoftTokenID + 1));
        testsupport::TemporaryFolder folder;
        std::ofstream(folder.path() / "tokenizer.json") << marked.dump();
        const GeneralTokenizer tokenizer(folder.path());
        const auto ids = tokenizer.encode(std::string(kImageOpeningMarker) + std::string(kImageSoftToken) +
                                          std::string(kImageSoftToken) + std::string(kImageClosingMarker));
        ASSERT_EQ(ids.size(), 6u) << "<bos>, the markers, <eos>";
        EXPECT_EQ(ids[2], kImageSoftTokenID);
        EXPECT_EQ(ids[3], kImageSoftTokenID);
        EXPECT_NE(ids[1], ids[4]);
    }
    const auto marked = withPictureMarkers(plain);
    EXPECT_FALSE(marked["model"]["vocab"].contains("<unused" + std::to_string(kImageSoftTokenID) + ">"));
    EXPECT_EQ(marked["model"]["vocab"][std::string(kImageOpeningMarker)], kPictureOpeningID);
}

// One folder for the suite: a text-only constructed model over the topic corpus, loaded as the engine
// loads a model.
class ConstructedModelFolderTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        folder = std::make_unique<testsupport::TemporaryFolder>();
        ConstructedModelOptions options;
        options.pictures = false;
        options.words.dimensions = 32;
        corpus = topicCorpus(20);
        files = writeConstructedModel(folder->path(), wordTokenizer(allWords()), corpus, options);
        embedder = GemmaEmbedder::load(folder->path(), 768, 280, true);
    }
    static void TearDownTestSuite() {
        embedder.reset();
        folder.reset();
    }

    static double similarity(const std::string& a, const std::string& b) {
        const auto vectors = embedder->embedQueries({a, b});
        return cosine(vectors[0], vectors[1]);
    }

    static inline std::unique_ptr<testsupport::TemporaryFolder> folder;
    static inline std::vector<CorpusDocument> corpus;
    static inline std::vector<std::string> files;
    static inline std::shared_ptr<GemmaEmbedder> embedder;
};

TEST_F(ConstructedModelFolderTest, TheFolderHoldsTheModelFilesInDownloadOrder) {
    EXPECT_EQ(files, (std::vector<std::string>{"config.json", "tokenizer.json", "model.safetensors",
                                               "nimbret-model.json"}));
    for (const auto& name : files) EXPECT_TRUE(std::filesystem::exists(folder->path() / name)) << name;
    EXPECT_NE(embedder->modelID().find("embeddinggemma-2@"), std::string::npos);
    EXPECT_EQ(embedder->modelID().find("@local"), std::string::npos) << "the manifest names the weights";
}

TEST_F(ConstructedModelFolderTest, RelatedWordsLieNearerThanUnrelatedOnes) {
    for (std::size_t t = 0; t < kTopics.size(); ++t) {
        const auto& topic = kTopics[t];
        const auto& other = kTopics[(t + 1) % kTopics.size()];
        for (std::size_t i = 0; i < topic.size(); ++i) {
            const double related = similarity(topic[i], topic[(i + 1) % topic.size()]);
            const double unrelated = similarity(topic[i], other[i]);
            EXPECT_GT(related, unrelated + 0.2)
                << topic[i] << " to " << topic[(i + 1) % topic.size()] << " and to " << other[i];
        }
    }
}

TEST_F(ConstructedModelFolderTest, SpellingsThatDifferInCaseShareTheirVector) {
    // The corpus writes these words in lower case only.
    EXPECT_GT(similarity("Bread", "bread"), 0.999);
    EXPECT_GT(similarity("TAX", "tax"), 0.999);
    EXPECT_LT(similarity("TAX", "bread"), 0.5);
}

TEST_F(ConstructedModelFolderTest, ADocumentRanksTheQueryOfItsOwnWordsFirst) {
    // One document per topic, each among the others; a query of a few of its words finds it first.
    std::vector<EmbeddingDocument> documents;
    for (std::size_t t = 0; t < kTopics.size(); ++t) documents.push_back({"", corpus[t].text});
    const auto vectors = embedder->embedDocuments(documents);
    for (std::size_t t = 0; t < kTopics.size(); ++t) {
        std::istringstream words(corpus[t].text);
        std::string query, word;
        for (int taken = 0; taken < 3 && words >> word;) {
            if (std::find(kCommonWords.begin(), kCommonWords.end(), word) != kCommonWords.end()) continue;
            query += (query.empty() ? "" : " ") + word;
            ++taken;
        }
        const auto asked = embedder->embedQueries({query})[0];
        std::size_t best = 0;
        for (std::size_t d = 1; d < vectors.size(); ++d) {
            if (cosine(asked, vectors[d]) > cosine(asked, vectors[best])) best = d;
        }
        EXPECT_EQ(best, t) << query;
    }
    // Padding or the prompt's own words do not move a text: the same words as a query and as a document
    // point the same way.
    EXPECT_GT(cosine(embedder->embedQueries({corpus[0].text})[0], vectors[0]), 0.99);
}

}  // namespace
}  // namespace nimbret::demo
