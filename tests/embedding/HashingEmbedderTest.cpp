/*
 * Pins down how a hashing text embedder turns words into features by comparing whole vectors
 * instead of looking inside it. The cases run from stemming and stop words, through the weights,
 * signs and positions of features, down to the hash function and the word splitter, and end with
 * the general embedder interface. Most of them share one constant 768-element embedder, and the
 * helpers below assume that size.
 */
#include "support/HashingEmbedder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "FakeEmbedders.h"

namespace nimbret {
namespace {

// The size is repeated in zeros() and in the modulo of the feature-weight test, so the three
// numbers must change together.
const HashingEmbedder embedder(768);

std::vector<float> zeros() {
    return std::vector<float>(768, 0);
}

// Drops zeros and signs and sorts, so a test can check weights without knowing where the hash puts
// a feature or which sign it gets.
std::vector<float> nonzeroMagnitudes(const std::vector<float>& vector) {
    std::vector<float> out;
    for (float value : vector) {
        if (value != 0) out.push_back(std::fabs(value));
    }
    std::sort(out.begin(), out.end());
    return out;
}

// sameAs alone can be trivially true, as for "sing" against "sing"; differsFrom then shows that
// the rule stopped where it should.
struct SameVector {
    const char* text;
    const char* sameAs;       // gives exactly the same vector
    const char* differsFrom;  // gives another vector (nullptr: not checked)
    const char* why;
};

TEST(HashingEmbedder, TextsThatShareOrDoNotShareAVector) {
    // The comparison texts are stemmed too, so each one has to survive its own stemming. "uses"
    // has 4 characters, too few for "es", and becomes "use", while "us" would mean that "es" had
    // gone.
    const SameVector cases[] = {
        {"Running", "runn", "run", "\"ing\" goes when 6+ characters"},
        {"sing", "sing", "s", "\"sing\" is too short to lose \"ing\""},
        {"sings", "sing", "sings sing", "\"s\" goes from 4+ characters"},
        {"bus", "bus", "bu", "\"bus\" is too short to lose \"s\""},
        {"uses", "use", "us", "\"es\" needs 5 characters, so only \"s\" goes"},
        {"wanted", "want", nullptr, "\"ed\" goes from 5 characters"},
        {"This is", "thi", "is", "\"this\" stems to \"thi\" and stays; \"is\" is a stop word"},
        {"Hello, WORLD", "hello world", "world hello", "case and punctuation do not count, order does"},
        {"hello-world", "hello world", nullptr, "a hyphen separates words"},
        {"cat the dog", "cat dog", "cat", "a dropped stop word does not break a pair"},
        {"ab\u0301es", "ab\u0301e", "ab\u0301",
         "lengths are characters, not bytes: 4 characters keep \"es\""},
        {"runnin\u0067\u0301", "runnin\u0067\u0301", "runnin", "a final g with an accent is no \"ing\""},
        {"x\u00b2 \u00bd", "X\u00b2 \u00bd", "x", "superscripts and fractions are numbers"},
        {"ÉCOLE", "école", nullptr, "full Unicode lowercase"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto vector = embedder.vector(c.text);
        EXPECT_EQ(vector, embedder.vector(c.sameAs));
        if (c.differsFrom) {
            EXPECT_NE(vector, embedder.vector(c.differsFrom));
        }
        // Without this, two texts that both lost all their words would count as equal and hide a
        // broken rule.
        EXPECT_NE(vector, zeros());
    }
}

TEST(HashingEmbedder, TextsWithNoWordsLeftGiveTheZeroVector) {
    // Empty text, bare punctuation, stop words and the label words of a prompt all end without a
    // single feature, and the result is plain zeros, not a division by a zero length.
    for (const char* text :
         {"", "  ... !!! -- ", "the and of", "is was", "Task: search result | query: ", "title: none"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(embedder.vector(text), zeros());
    }
}

TEST(HashingEmbedder, FeatureWeights) {
    // One word: a single element of ±1.
    EXPECT_EQ(nonzeroMagnitudes(embedder.vector("cat")), std::vector<float>{1});
    // Two words: two word features of 1 and one pair feature of 0.5, normalised by 1.5 when all three land on
    // different elements (as they do for these words at 768).
    auto indices = [](std::string_view feature) { return HashingEmbedder::fnv1a64(feature) % 768; };
    // Two features on one element would add up or cancel, and the length would no longer be sqrt(1
    // + 1 + 0.25) = 1.5. The pair's feature is the two words joined by a space.
    ASSERT_NE(indices("alpha"), indices("beta"));
    ASSERT_NE(indices("alpha"), indices("alpha beta"));
    ASSERT_NE(indices("beta"), indices("alpha beta"));
    auto pair = nonzeroMagnitudes(embedder.vector("alpha beta"));
    ASSERT_EQ(pair.size(), 3u);
    // Sorting puts the pair first: 0.5 / 1.5 is about 0.33, each word about 0.67.
    EXPECT_FLOAT_EQ(pair[0], 0.5f / 1.5f);
    EXPECT_FLOAT_EQ(pair[1], 1 / 1.5f);
    EXPECT_FLOAT_EQ(pair[2], 1 / 1.5f);
    // The sign follows bit 63 of the word's hash.
    auto cat = embedder.vector("cat");
    // One hash serves twice: its remainder picks the element and its top bit the sign.
    auto hash = HashingEmbedder::fnv1a64("cat");
    EXPECT_EQ(cat[hash % 768], (hash >> 63) ? -1.0f : 1.0f);
}

TEST(HashingEmbedder, PublishedFNV1aValues) {
    EXPECT_EQ(HashingEmbedder::fnv1a64(""), 14695981039346656037ULL);
    EXPECT_EQ(HashingEmbedder::fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
    EXPECT_EQ(HashingEmbedder::fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(HashingEmbedder, LetterOrNumberRuns) {
    EXPECT_EQ(HashingEmbedder::letterOrNumberRuns("Hello, wörld! 42x—½ é"),
              (std::vector<std::string>{"Hello", "wörld", "42x", "½", "é"}));
    EXPECT_TRUE(HashingEmbedder::letterOrNumberRuns(" ,.;").empty());
    // The byte 0xff cannot occur in UTF-8 and separates runs like punctuation. The literal is
    // split because "\xffb" would be read as one longer hex escape.
    EXPECT_EQ(HashingEmbedder::letterOrNumberRuns("a\xff"
                                                  "b"),
              (std::vector<std::string>{"a", "b"}));
}

TEST(HashingEmbedder, ContractSlots) {
    auto shared = std::make_shared<HashingEmbedder>(512);
    EXPECT_EQ(shared->modelID(), "hashing-512");
    EXPECT_EQ(shared->dimension(), 512);
    EXPECT_FALSE(shared->supportsImages());
    EXPECT_TRUE(shared->supportsPassageRefinement());
    EXPECT_THROW(HashingEmbedder(0), std::invalid_argument);

    // Title and text are joined by a space, so the pair feature across the join matches the
    // query's. An empty title adds nothing.
    EXPECT_EQ(embedder.embedDocuments({{"Trip", "notes"}}), embedder.embedQueries({"Trip notes"}));
    EXPECT_EQ(embedder.embedPassages({{"Trip", "notes"}}), embedder.embedQueries({"Trip notes"}));
    EXPECT_EQ(embedder.embedDocuments({{"", "notes"}}), embedder.embedQueries({"notes"}));
    EXPECT_TRUE(embedder.embedQueries({}).empty());
    EXPECT_TRUE(embedder.embedDocuments({}).empty());

    // Pictures are not supported, yet each still gets a zero vector, which keeps results aligned
    // with the input.
    auto pictures = shared->embedImages({testsupport::picture(2, 2), testsupport::picture(1, 3)});
    EXPECT_EQ(pictures, (std::vector<std::vector<float>>(2, std::vector<float>(512, 0))));
    EXPECT_EQ(shared->prepareImage(testsupport::picture(2, 2)).vector(), std::vector<float>(512, 0));
    EXPECT_EQ(HashingEmbedder::stopWords().size(), 32u);

    auto unit = embedder.vector("several different words in a longer sentence");
    float sum = 0;
    for (float value : unit) sum += value * value;
    EXPECT_NEAR(sum, 1, 1e-6);
}

}  // namespace
}  // namespace nimbret
