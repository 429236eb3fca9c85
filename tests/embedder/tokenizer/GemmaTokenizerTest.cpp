/*
 * Tests the fast tokenizer on small tokenizer.json descriptions that are built in memory, altered
 * for the case at hand, written to the fixture's folder and loaded from there. Expected ids are
 * looked up by token text in the same description, so the tests rarely depend on actual numbers.
 * One group covers encoding: bos, the merged tokens and eos, or no value at all when the text
 * holds an added token. The other covers loading, where an unfit description, malformed JSON and
 * an unreadable file each fail with a different exception type.
 */
#include "embedder/tokenizer/GemmaTokenizer.h"

#include <gtest/gtest.h>

#include <functional>

#include "embedder/tokenizer/RawJSON.h"
#include "support/TokenizerFixture.h"

namespace nimbret {
namespace {

using testsupport::OrderedJson;

// A description with the special tokens, the 256 byte tokens, `tokens` and `merges` (as "left right" lines).
OrderedJson tinyTokenizer(const std::vector<std::string>& tokens,
                          const std::vector<std::pair<std::string, std::string>>& merges) {
    // Supplies the normalizer, the BPE options and the added tokens that the loader insists on;
    // only the vocabulary and the merges are replaced below.
    OrderedJson description = testsupport::syntheticTokenizer(0);
    OrderedJson vocab = OrderedJson::object();
    // Ids run on without gaps: with n special tokens, byte 0 gets id n and the first of `tokens`
    // gets n + 256. A name given twice would keep only its later id, so the lists should not
    // overlap.
    std::int64_t next = 0;
    for (const auto& token : testsupport::specialTokens()) vocab[token] = next++;
    for (int byte = 0; byte < 256; ++byte) vocab[testsupport::byteToken(byte)] = next++;
    for (const auto& token : tokens) vocab[token] = next++;
    OrderedJson lines = OrderedJson::array();
    // The two sides are joined by one space, so neither may contain a space itself. A merge's
    // place in this list is its rank, with 0 the first to apply.
    for (const auto& [left, right] : merges) lines.push_back(left + " " + right);
    description["model"]["vocab"] = vocab;
    description["model"]["merges"] = lines;
    return description;
}

class GemmaTokenizerTest : public ::testing::Test {
  protected:
    GemmaTokenizer load(const OrderedJson& description) {
        // Each call overwrites the same file. A tokenizer from an earlier call stays usable next
        // to a newer one, as the comparison of pairs and lines needs.
        return GemmaTokenizer(folder_.write("tokenizer.json", description.dump()));
    }

    std::string loadFailure(const OrderedJson& description) {
        try {
            load(description);
        } catch (const GemmaTokenizer::LoadError& error) {
            return error.what();
        }
        return "(loaded)";
    }

    testsupport::TemporaryFolder folder_;
};

TEST_F(GemmaTokenizerTest, EncodesAroundBosAndEosWithSpacesAsTheirMarker) {
    // There are no merges, so each character stays a token of its own and the results show the
    // lookup alone.
    const OrderedJson description = tinyTokenizer({"a", "\u2581", "b", "\t", "\n"}, {});
    const GemmaTokenizer tokenizer = load(description);
    const auto id = [&](const std::string& token) { return testsupport::vocabularyID(description, token); };
    const std::int64_t bos = id("<bos>"), eos = id("<eos>");

    // An empty text still has a value, just bos and eos. No value at all is kept for texts that
    // the tokenizer declines.
    EXPECT_EQ(tokenizer.encode(""), (std::vector<std::int64_t>{bos, eos}));
    EXPECT_EQ(tokenizer.encode("a"), (std::vector<std::int64_t>{bos, id("a"), eos}));
    EXPECT_EQ(tokenizer.encode("a b"), (std::vector<std::int64_t>{bos, id("a"), id("\u2581"), id("b"), eos}));
    // Tabs and line breaks are looked up as themselves.
    EXPECT_EQ(tokenizer.encode("\ta\n"), (std::vector<std::int64_t>{bos, id("\t"), id("a"), id("\n"), eos}));
    // A scalar without its own token becomes its UTF-8 bytes.
    EXPECT_EQ(tokenizer.encode("😀"),
              (std::vector<std::int64_t>{bos, id("<0xF0>"), id("<0x9F>"), id("<0x98>"), id("<0x80>"), eos}));
    // Ill-formed UTF-8 reads as U+FFFD, which falls back to its own bytes.
    EXPECT_EQ(tokenizer.encode("\xFF"),
              (std::vector<std::int64_t>{bos, id("<0xEF>"), id("<0xBF>"), id("<0xBD>"), eos}));
}

TEST_F(GemmaTokenizerTest, ASpaceWithoutAMarkerTokenFallsBackToTheSpaceByte) {
    const OrderedJson description = tinyTokenizer({"a"}, {});
    const auto id = [&](const std::string& token) { return testsupport::vocabularyID(description, token); };
    // The fallback takes the byte of the space as it stood in the text, 0x20, and not the three
    // UTF-8 bytes of the marker that replaces it.
    EXPECT_EQ(load(description).encode("a a"),
              (std::vector<std::int64_t>{id("<bos>"), id("a"), id("<0x20>"), id("a"), id("<eos>")}));
}

TEST_F(GemmaTokenizerTest, MergesLowestRankFirstAndLeftmostAmongEquals) {
    {
        const OrderedJson description =
            tinyTokenizer({"a", "b", "c", "ab", "abc"}, {{"a", "b"}, {"ab", "c"}});
        const auto id = [&](const std::string& token) {
            return testsupport::vocabularyID(description, token);
        };
        // "a b" at rank 0 gives "ab", and only then does the pair "ab", "c" at rank 1 exist.
        // Merging must therefore look again at the neighbours of each new token.
        EXPECT_EQ(load(description).encode("abc"),
                  (std::vector<std::int64_t>{id("<bos>"), id("abc"), id("<eos>")}));
    }
    {
        const OrderedJson description = tinyTokenizer({"a", "aa"}, {{"a", "a"}});
        const auto id = [&](const std::string& token) {
            return testsupport::vocabularyID(description, token);
        };
        // Both pairs in "aaa" have rank 0, so the left one merges and leaves "aa", "a", a pair
        // that has no merge. Taking the right one first would give "a", "aa".
        EXPECT_EQ(load(description).encode("aaa"),
                  (std::vector<std::int64_t>{id("<bos>"), id("aa"), id("a"), id("<eos>")}));
        EXPECT_EQ(load(description).encode("aaaa"),
                  (std::vector<std::int64_t>{id("<bos>"), id("aa"), id("aa"), id("<eos>")}));
    }
    {
        // A lower rank to the right wins over a higher one to the left.
        const OrderedJson description = tinyTokenizer({"a", "b", "c", "ab", "bc"}, {{"b", "c"}, {"a", "b"}});
        const auto id = [&](const std::string& token) {
            return testsupport::vocabularyID(description, token);
        };
        // "b c" at rank 0 uses up the b, so "a b" at rank 1 no longer finds its pair, although it
        // comes first in the text.
        EXPECT_EQ(load(description).encode("abc"),
                  (std::vector<std::int64_t>{id("<bos>"), id("a"), id("bc"), id("<eos>")}));
    }
}

TEST_F(GemmaTokenizerTest, MergesWrittenAsPairsLoadTheSameAsLines) {
    OrderedJson description = testsupport::syntheticTokenizer();
    const GemmaTokenizer pairs = load(description);
    // The synthetic merges are arrays of two strings. Each is replaced in place by the joined
    // line, and the order, and so the rank, is unchanged.
    for (auto& line : description["model"]["merges"])
        line = line[0].get<std::string>() + " " + line[1].get<std::string>();
    const GemmaTokenizer lines = load(description);
    for (const char* text : {"the quick brown fox", "жизнь идет", "  indented  text", "中文文本"}) {
        EXPECT_EQ(pairs.encode(text), lines.encode(text)) << text;
        // Falling back to bytes for the whole text would give two ids more than it has bytes,
        // counting bos and eos. This keeps the comparison above from passing on texts where both
        // tokenizers found nothing to look up.
        EXPECT_LT(pairs.encode(text)->size(), std::string_view(text).size()) << "merges applied to " << text;
    }
}

TEST_F(GemmaTokenizerTest, LaterDuplicatesWin) {
    // Vocabulary: the later id of a key; merges: the later rank of a pair.
    OrderedJson description =
        tinyTokenizer({"a", "b", "c", "ab", "bc"}, {{"a", "b"}, {"b", "c"}, {"a", "b"}});
    // The duplicate key has to be put in as text, because a JSON object in memory holds each key
    // once.
    std::string text = description.dump();
    const std::string duplicate = R"("c":)" + std::to_string(testsupport::vocabularyID(description, "c"));
    // If "c" had id 270, the text would now read "c":270,"c":0. The search string has no space
    // after the colon and relies on dump() writing none.
    text.replace(text.find(duplicate), duplicate.size(), duplicate + R"(,"c":0)");
    const GemmaTokenizer tokenizer(folder_.write("tokenizer.json", text));
    const auto id = [&](const std::string& token) { return testsupport::vocabularyID(description, token); };
    // The description in memory still has the old id of "c", so the expected 0 is written out and
    // not looked up.
    EXPECT_EQ(tokenizer.encode("c"), (std::vector<std::int64_t>{id("<bos>"), 0, id("<eos>")}));
    // "a b" now ranks 2, after "b c" at 1.
    EXPECT_EQ(tokenizer.encode("abb"),
              (std::vector<std::int64_t>{id("<bos>"), id("ab"), id("b"), id("<eos>")}));
    // With its first rank, 0, "a b" would win and give "ab" followed by "c". The result "a", "bc"
    // shows that the later entry replaced the rank and was not ignored.
    EXPECT_EQ(tokenizer.encode("abc"),
              (std::vector<std::int64_t>{id("<bos>"), id("a"), id("bc"), id("<eos>")}));
}

TEST_F(GemmaTokenizerTest, DeclinesTextsHoldingAnAddedTokenAnywhere) {
    const GemmaTokenizer tokenizer = load(testsupport::syntheticTokenizer());
    // The added token stands at the beginning, in the middle or at the end, or is the whole text;
    // its position makes no difference.
    for (const char* text : {"<eos>", "a<bos>b", "the end <pad>", "<|image|>", "x<image|>", "<unk>"}) {
        EXPECT_FALSE(tokenizer.encode(text).has_value()) << text;
    }
    // Near misses are ordinary text: a token with a character missing or a space put in is encoded
    // piece by piece and not declined.
    for (const char* text : {"<eos", "< bos>", "<|image", "image|>"}) {
        EXPECT_TRUE(tokenizer.encode(text).has_value()) << text;
    }
}

TEST_F(GemmaTokenizerTest, RefusesDescriptionsOfAnotherShapeWithTheirReason) {
    using Change = std::function<void(OrderedJson&)>;
    // Each change breaks one thing, and the reason is compared as a whole. Merge numbers in the
    // reasons count from 0, and the byte token <0x0A> is reported in decimal as 10. The id 1LL <<
    // 31 is 2147483648, one more than a signed 32-bit integer can hold. An id written as a string,
    // "2", counts as no <bos> or <eos>.
    const std::pair<Change, std::string> cases[] = {
        {[](OrderedJson& d) { d.erase("model"); }, "not a BPE tokenizer.json"},
        {[](OrderedJson& d) { d["model"]["type"] = "Unigram"; }, "not a BPE tokenizer.json"},
        {[](OrderedJson& d) { d["model"]["vocab"] = OrderedJson::array(); }, "not a BPE tokenizer.json"},
        {[](OrderedJson& d) { d["model"]["merges"] = OrderedJson::object(); }, "not a BPE tokenizer.json"},
        {[](OrderedJson& d) { d["model"]["byte_fallback"] = false; }, "BPE options other than Gemma's"},
        {[](OrderedJson& d) { d["model"].erase("byte_fallback"); }, "BPE options other than Gemma's"},
        {[](OrderedJson& d) { d["model"]["byte_fallback"] = 1; }, "BPE options other than Gemma's"},
        {[](OrderedJson& d) { d["model"]["ignore_merges"] = true; }, "BPE options other than Gemma's"},
        {[](OrderedJson& d) { d["model"]["continuing_subword_prefix"] = "##"; },
         "BPE options other than Gemma's"},
        {[](OrderedJson& d) { d["model"]["end_of_word_suffix"] = "</w>"; }, "BPE options other than Gemma's"},
        {[](OrderedJson& d) { d.erase("normalizer"); }, "a normalizer other than Gemma's"},
        {[](OrderedJson& d) {
             // The same normalizer wrapped in a sequence of one would do the same work, yet it is
             // refused: the loader compares the shape and does not interpret it. The pattern given
             // as a regular expression below is refused in the same way.
             d["normalizer"] = {{"type", "Sequence"}, {"normalizers", OrderedJson::array({d["normalizer"]})}};
         },
         "a normalizer other than Gemma's"},
        {[](OrderedJson& d) { d["normalizer"]["content"] = "_"; }, "a normalizer other than Gemma's"},
        {[](OrderedJson& d) {
             d["normalizer"]["pattern"] = {{"Regex", " "}};
         },
         "a normalizer other than Gemma's"},
        {[](OrderedJson& d) { d["model"]["vocab"]["a"] = "7"; }, "vocabulary entry"},
        {[](OrderedJson& d) { d["model"]["vocab"]["a"] = -1; }, "vocabulary entry"},
        {[](OrderedJson& d) { d["model"]["vocab"]["a"] = 1LL << 31; }, "vocabulary entry"},
        {[](OrderedJson& d) { d["model"]["vocab"].erase("<0x0A>"); }, "missing byte token 10"},
        {[](OrderedJson& d) { d["model"]["merges"][1] = "ab"; }, "merge 1"},
        {[](OrderedJson& d) {
             d["model"]["merges"][2] = {"a", "b", "c"};
         },
         "merge 2"},
        {[](OrderedJson& d) { d["model"]["merges"][0] = 5; }, "merge 0"},
        {[](OrderedJson& d) {
             d["model"]["merges"][3] = {"q", "\u00e9\u00e9\u00e9"};
         },
         "merge 3 names a token that isn't in the vocabulary"},
        {[](OrderedJson& d) { d.erase("added_tokens"); }, "no added tokens"},
        {[](OrderedJson& d) { d["added_tokens"] = OrderedJson::object(); }, "no added tokens"},
        {[](OrderedJson& d) { d["added_tokens"].erase(1); }, "no <bos> or <eos>"},
        {[](OrderedJson& d) { d["added_tokens"][2]["id"] = "2"; }, "no <bos> or <eos>"},
    };
    for (const auto& [change, reason] : cases) {
        // Built anew for each case, so changes do not add up. The cases reach as far as merge 3,
        // so the description must have at least four merges.
        OrderedJson description = testsupport::syntheticTokenizer(20);
        change(description);
        EXPECT_EQ(loadFailure(description), reason);
    }

    // Accepted variations: ignore_merges absent, null, false or of another kind; other sections not looked
    // at.
    for (const OrderedJson& value : {OrderedJson(nullptr), OrderedJson(false), OrderedJson("yes")}) {
        OrderedJson description = testsupport::syntheticTokenizer(20);
        // This option is read leniently: only true is refused, and even a string passes.
        // byte_fallback above is strict, where a missing value or the number 1 is already an
        // error.
        description["model"]["ignore_merges"] = value;
        description["pre_tokenizer"] = {{"type", "Anything"}};
        description["model"]["dropout"] = 0.5;
        EXPECT_EQ(loadFailure(description), "(loaded)") << value;
    }
}

TEST_F(GemmaTokenizerTest, UnreadableAndMalformedFilesFailWithTheirOwnErrors) {
    EXPECT_THROW(GemmaTokenizer(folder_.path() / "missing.json"), std::filesystem::filesystem_error);
    // A folder can be named but not read as a file, and must give the same kind of error as a
    // missing one, not an empty document.
    EXPECT_THROW(GemmaTokenizer(folder_.path()), std::filesystem::filesystem_error);

    const std::string document = testsupport::syntheticTokenizer(20).dump();
    try {
        GemmaTokenizer(folder_.write("tokenizer.json", document.substr(0, document.size() / 2)));
        // Leaves the test at once; without it a truncated file that loaded would go unnoticed, as
        // the check of the offset runs only in the handler.
        FAIL() << "a truncated file loaded";
    } catch (const RawJSON::SyntaxError& error) {
        // The parser must get to the end of what it was given before it fails. Of a 1000-byte
        // document it sees 500 bytes, and the offset is then 500.
        EXPECT_EQ(error.offset(), static_cast<std::int64_t>(document.size() / 2));
    }
    // Nesting 100,000 levels deep must end in an ordinary SyntaxError; a parser that called itself
    // for each bracket without a limit could run out of stack instead.
    EXPECT_THROW(GemmaTokenizer(folder_.write("tokenizer.json", "{\"model\":" + std::string(100'000, '['))),
                 RawJSON::SyntaxError);
}

}  // namespace
}  // namespace nimbret
