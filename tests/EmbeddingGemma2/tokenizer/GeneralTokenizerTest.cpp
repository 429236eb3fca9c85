/*
 * Checks loading and encoding of a BPE tokenizer from JSON, together with the pre-tokenizer's
 * splitting rules. The fixture tests start from a synthetic description held in memory, change a
 * few fields, write it to a temporary folder and construct a GeneralTokenizer from that folder.
 * Results are compared with exact ids, or with the ids another text or an unmodified tokenizer
 * gives, so few expectations depend on the vocabulary's numbering. Loading errors are checked
 * through their message text. Changes to the description and files in the folder persist within a
 * test, so the order of loads matters.
 */
#include "EmbeddingGemma2/tokenizer/GeneralTokenizer.h"

#include <gtest/gtest.h>

#include <functional>

#include "EmbeddingGemma2/tokenizer/PreTokenizer.h"
#include "EmbeddingGemma2/tokenizer/TokenizerLoadError.h"
#include "support/EmbeddingErrorMessage.h"
#include "support/TokenizerFixture.h"

namespace nimbret {
namespace {

using testsupport::OrderedJson;

// Flags that aren't passed stay absent from the JSON instead of being written as false. The cases
// that leave out "normalized" depend on this, since the loader then decides by "special".
OrderedJson addedToken(std::int64_t id, const std::string& content,
                       OrderedJson flags = OrderedJson::object()) {
    OrderedJson token = {{"id", id}, {"content", content}};
    for (const auto& [key, value] : flags.items()) token[key] = value;
    return token;
}

class GeneralTokenizerTest : public ::testing::Test {
  protected:
    // Without a config, an earlier tokenizer_config.json stays in the folder and is read again, so
    // a test that mixes both kinds of load must do the plain ones first, overwrite the config or
    // remove it.
    GeneralTokenizer load(const OrderedJson& description, const std::optional<std::string>& config = {}) {
        folder_.write("tokenizer.json", description.dump());
        if (config) folder_.write("tokenizer_config.json", *config);
        return GeneralTokenizer(folder_.path());
    }

    // Only TokenizerLoadError is turned into text. Another exception type escapes and fails the
    // test, and a successful load gives "(loaded)", which can't be mistaken for an expected
    // message.
    std::string loadFailure(const OrderedJson& description, const std::optional<std::string>& config = {}) {
        try {
            load(description, config);
        } catch (const TokenizerLoadError& error) {
            return error.what();
        }
        return "(loaded)";
    }

    // Looks in description_ as it is now, not in a loaded tokenizer, so it also works before the
    // first load.
    std::int64_t id(const std::string& token) const { return testsupport::vocabularyID(description_, token); }

    // The model's ids of `text` alone, without special tokens (the synthetic template adds <bos> and <eos>).
    std::vector<std::int64_t> plain(const GeneralTokenizer& tokenizer, const std::string& text) const {
        // Cuts one id off each end without checking which they are. It therefore needs a tokenizer
        // that adds both <bos> and <eos>: with either one turned off it would drop a real id, and
        // with fewer than two ids the range would be invalid.
        std::vector<std::int64_t> ids = tokenizer.encode(text);
        return {ids.begin() + 1, ids.end() - 1};
    }

    std::vector<std::int64_t> concat(std::initializer_list<std::vector<std::int64_t>> parts) const {
        std::vector<std::int64_t> out;
        for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
        return out;
    }

    testsupport::TemporaryFolder folder_;
    OrderedJson description_ = testsupport::syntheticTokenizer();
};

TEST_F(GeneralTokenizerTest, SplitsOffTheMediaMarkersOfAPicture) {
    const GeneralTokenizer tokenizer = load(description_);
    const std::int64_t bos = id("<bos>"), eos = id("<eos>");
    const std::int64_t open = id("<|image>"), soft = id("<|image|>"), close = id("<image|>");
    std::string markers = "<|image>";
    for (int i = 0; i < 3; ++i) markers += "<|image|>";
    markers += "<image|>";
    EXPECT_EQ(tokenizer.encode(markers),
              (std::vector<std::int64_t>{bos, open, soft, soft, soft, close, eos}));
    // The text on each side is encoded as if it stood alone, and the space before "end" survives
    // because this marker strips nothing.
    EXPECT_EQ(tokenizer.encode("the<|image|> end"),
              concat({{bos}, plain(tokenizer, "the"), {soft}, plain(tokenizer, " end"), {eos}}));
    // Nearly markers stay text.
    EXPECT_EQ(tokenizer.encode("<|image"), concat({{bos}, plain(tokenizer, "<|image"), {eos}}));
    // Empty text still gets its special tokens, which is also what lets plain() work on it.
    EXPECT_EQ(tokenizer.encode(""), (std::vector<std::int64_t>{bos, eos}));
}

TEST_F(GeneralTokenizerTest, AddedTokenFlagsDecideWhereAndHowTheyMatch) {
    const std::int64_t base = 5000;
    // A reference, so the tokens pushed below land in description_ itself and must all be there
    // before load() writes it out.
    auto& added = description_["added_tokens"];
    added.push_back(addedToken(base, "[L]", {{"lstrip", true}, {"normalized", false}}));
    added.push_back(addedToken(base + 1, "[R]", {{"rstrip", true}, {"normalized", false}}));
    // Normalized tokens match the normalized text: "x y" only where the text holds "x y" (as "x▁y").
    added.push_back(addedToken(base + 2, "x y", {{"normalized", true}}));
    // Without "normalized", a special token matches the raw text and another one the normalized text.
    added.push_back(addedToken(base + 3, "p q", {{"special", true}}));
    added.push_back(addedToken(base + 4, "u v", {{"special", false}}));
    // Leftmost, then longest.
    added.push_back(addedToken(base + 5, "ab", {{"normalized", false}}));
    added.push_back(addedToken(base + 6, "abc", {{"normalized", false}}));
    const GeneralTokenizer tokenizer = load(description_);

    // lstrip takes both spaces before [L] but leaves the two after it, which stay with "b".
    EXPECT_EQ(plain(tokenizer, "a  [L]  b"),
              concat({plain(tokenizer, "a"), {base}, plain(tokenizer, "  b")}));
    // rstrip takes the whole run " \n " after [R], line break included, and leaves the space and
    // tab before it.
    EXPECT_EQ(plain(tokenizer, "a \t[R] \n b"),
              concat({plain(tokenizer, "a \t"), {base + 1}, plain(tokenizer, "b")}));
    // lstrip never reaches back into whitespace an earlier rstrip token took.
    EXPECT_EQ(plain(tokenizer, "[R]  [L]"), (std::vector<std::int64_t>{base + 1, base}));
    EXPECT_EQ(plain(tokenizer, "x y"), (std::vector<std::int64_t>{base + 2}));
    EXPECT_EQ(plain(tokenizer, "p q"), (std::vector<std::int64_t>{base + 3}));
    EXPECT_EQ(plain(tokenizer, "u v"), (std::vector<std::int64_t>{base + 4}));
    // A raw-text token wins over the normalized pass, which only sees what is left.
    EXPECT_EQ(plain(tokenizer, "xabcd"), concat({plain(tokenizer, "x"), {base + 6}, plain(tokenizer, "d")}));
    // The raw pass takes "ab" first and leaves "x" and " y" as separate pieces. They aren't joined
    // again, so the normalized token "x y" can't match across the gap.
    EXPECT_EQ(plain(tokenizer, "xab y"), concat({plain(tokenizer, "x"), {base + 5}, plain(tokenizer, " y")}));
}

TEST_F(GeneralTokenizerTest, NormalizersApplyToEachPieceBetweenAddedTokens) {
    // Loaded before the normalizer changes, as the reference for the expected ids. It goes on
    // working after the next load overwrites tokenizer.json.
    const GeneralTokenizer standard = load(description_);
    // The old normalizer is copied into the new value before the assignment replaces it. It ends
    // up one Sequence deeper and runs after the Prepend, so nested sequences and their order are
    // tested together.
    description_["normalizer"] = {
        {"type", "Sequence"},
        {"normalizers",
         OrderedJson::array(
             {{{"type", "Prepend"}, {"prepend", "\u2581"}},
              {{"type", "Sequence"}, {"normalizers", OrderedJson::array({description_["normalizer"]})}}})}};
    const GeneralTokenizer prepending = load(description_);
    // Each piece gets its own "▁" in front (then spaces become "▁"); the empty text gets none.
    EXPECT_EQ(plain(prepending, "the end"), plain(standard, " the end"));
    EXPECT_EQ(plain(prepending, "ab<|image|>ab"),
              concat({plain(standard, " ab"), {id("<|image|>")}, plain(standard, " ab")}));
    EXPECT_EQ(prepending.encode(""), (std::vector<std::int64_t>{id("<bos>"), id("<eos>")}));
}

TEST(PreTokenizerTest, SplitBehavioursPlaceTheDelimiters) {
    const auto pieces = [](const OrderedJson& section, std::string_view text) {
        std::vector<std::string_view> out;
        // Dumping and parsing again converts the ordered JSON of the fixtures to the plain
        // nlohmann::json type that is passed to fromJSON.
        PreTokenizer::fromJSON(nlohmann::json::parse(section.dump())).split(text, out);
        return std::vector<std::string>(out.begin(), out.end());
    };
    const auto split = [](const char* behavior, bool invert = false) {
        return OrderedJson{
            {"type", "Split"}, {"pattern", {{"String", "-"}}}, {"behavior", behavior}, {"invert", invert}};
    };
    using Pieces = std::vector<std::string>;
    // In "a--a-b" the two adjacent dashes enclose an empty stretch, and that never becomes a
    // piece.
    EXPECT_EQ(pieces(split("Removed"), "a--a-b"), (Pieces{"a", "a", "b"}));
    EXPECT_EQ(pieces(split("Isolated"), "a--a-b"), (Pieces{"a", "-", "-", "a", "-", "b"}));
    // A dash joins only text before it, not another dash: the first gives "a-", while the second
    // has a dash before it and stands alone. MergedWithNext mirrors this, leaving the first of the
    // two dashes alone.
    EXPECT_EQ(pieces(split("MergedWithPrevious"), "a--a-b"), (Pieces{"a-", "-", "a-", "b"}));
    EXPECT_EQ(pieces(split("MergedWithNext"), "a--a-b"), (Pieces{"a", "-", "-a", "-b"}));
    EXPECT_EQ(pieces(split("Contiguous"), "a--a-b"), (Pieces{"a", "--", "a", "-", "b"}));
    // Inverting swaps the roles: the stretches between the dashes are now the delimiters and are
    // removed, so the three dashes remain as single pieces.
    EXPECT_EQ(pieces(split("Removed", true), "a--a-b"), (Pieces{"-", "-", "-"}));
    // Contiguous gives the same pieces inverted or not, since neighbouring dashes are joined
    // either way.
    EXPECT_EQ(pieces(split("Contiguous", true), "a--a-b"), (Pieces{"a", "--", "a", "-", "b"}));
    EXPECT_EQ(pieces(split("MergedWithPrevious"), "-a-"), (Pieces{"-", "a-"}));
    EXPECT_EQ(pieces(split("Removed"), "---"), Pieces{});
    // A null section means no splitting: the text comes back as one piece, or as none when it is
    // empty.
    EXPECT_EQ(pieces(nullptr, "a-b"), (Pieces{"a-b"}));
    EXPECT_EQ(pieces(nullptr, ""), Pieces{});
    OrderedJson onA = split("Isolated");
    onA["pattern"]["String"] = "a";
    // Each step splits the pieces of the one before: "ba-ab" becomes "ba" and "ab", then isolating
    // "a" gives "b", "a" and "a", "b".
    EXPECT_EQ(pieces({{"type", "Sequence"}, {"pretokenizers", OrderedJson::array({split("Removed"), onA})}},
                     "ba-ab"),
              (Pieces{"b", "a", "a", "b"}));
}

TEST_F(GeneralTokenizerTest, SpecialTokensComeFromTheConfigFlagsOrElseTheTemplate) {
    const std::int64_t bos = id("<bos>"), eos = id("<eos>"), a = id("a");
    // This must come first, while the folder has no config. The ids are compared whole because
    // plain() would cut off real ones once a special token is turned off.
    EXPECT_EQ(load(description_).encode("a"), (std::vector<std::int64_t>{bos, a, eos}));
    EXPECT_EQ(load(description_, R"({"add_bos_token": true, "add_eos_token": false, "bos_token": "<bos>"})")
                  .encode("a"),
              (std::vector<std::int64_t>{bos, a}));
    // One flag is enough to set the template aside: add_bos_token is absent and counts as false,
    // so <bos> disappears. The token may also be given as an object with "content".
    EXPECT_EQ(load(description_, R"({"add_eos_token": true, "eos_token": {"content": "<eos>"}})").encode("a"),
              (std::vector<std::int64_t>{a, eos}));
    // A config without the flags leaves the template in charge.
    EXPECT_EQ(load(description_, R"({"bos_token": "<pad>"})").encode("a"),
              (std::vector<std::int64_t>{bos, a, eos}));
    description_["post_processor"] = nullptr;
    // The "{}" replaces the config left by the previous load. With neither flags nor a template,
    // nothing is added around the text.
    EXPECT_EQ(load(description_, "{}").encode("a"), (std::vector<std::int64_t>{a}));
}

TEST_F(GeneralTokenizerTest, UnknownScalarsWithoutByteFallbackBecomeTheUnknownToken) {
    // The changes in this test build on each other, so byte fallback stays off for the later loads
    // too. Here the two emoji in a row fuse into a single unknown id.
    description_["model"]["byte_fallback"] = false;
    const GeneralTokenizer fused = load(description_);
    const std::int64_t unknown = id("<unk>");
    EXPECT_EQ(plain(fused, "a😀😀b"), (std::vector<std::int64_t>{id("a"), unknown, id("b")}));
    description_["model"]["fuse_unk"] = false;
    EXPECT_EQ(plain(load(description_), "a😀😀b"),
              (std::vector<std::int64_t>{id("a"), unknown, unknown, id("b")}));
    // With no unknown token to stand for them, the emoji are dropped without an error and "a" and
    // "b" become neighbours.
    description_["model"]["unk_token"] = nullptr;
    EXPECT_EQ(plain(load(description_), "a😀😀b"), (std::vector<std::int64_t>{id("a"), id("b")}));
}

TEST_F(GeneralTokenizerTest, RefusesWhatItDoesNotSupportWithAClearReason) {
    using Change = std::function<void(OrderedJson&)>;
    OrderedJson deep = description_["normalizer"];
    // Each round wraps the previous value in one more Sequence, giving a thousand levels around a
    // normalizer that is valid by itself, so only the depth can be refused.
    for (int i = 0; i < 1000; ++i) deep = {{"type", "Sequence"}, {"normalizers", OrderedJson::array({deep})}};
    // Each change breaks one thing in a fresh copy of the good description. The reason is compared
    // as the full message after the file name, so rewording an error in the loader means updating
    // it here.
    const std::pair<Change, std::string> cases[] = {
        {[](OrderedJson& d) { d["model"]["type"] = "WordPiece"; }, "unsupported model \"WordPiece\""},
        {[](OrderedJson& d) { d.erase("model"); }, "tokenizer needs an object \"model\""},
        {[](OrderedJson& d) { d["model"]["ignore_merges"] = true; }, "unsupported BPE option ignore_merges"},
        {[](OrderedJson& d) { d["model"]["dropout"] = 0.1; }, "unsupported BPE option dropout"},
        {[](OrderedJson& d) { d["model"]["end_of_word_suffix"] = "</w>"; },
         "unsupported BPE option end_of_word_suffix"},
        {[](OrderedJson& d) { d["model"]["unk_token"] = "<nope>"; },
         "unknown token \"<nope>\" is not in the vocabulary"},
        {[](OrderedJson& d) { d["model"]["merges"][0] = "ab"; }, "merge 0"},
        {[](OrderedJson& d) { d["model"]["vocab"]["a"] = 1.5; }, "vocabulary entry"},
        {[](OrderedJson& d) {
             d["normalizer"] = {{"type", "NFKC"}};
         },
         "unsupported normalizer \"NFKC\""},
        {[](OrderedJson& d) {
             d["normalizer"]["pattern"] = {{"Regex", "\\s+"}};
         },
         "Replace normalizer with a regular expression pattern is not supported"},
        {[](OrderedJson& d) {
             d["normalizer"]["pattern"] = {{"String", ""}};
         },
         "Replace normalizer has an empty pattern"},
        {[&](OrderedJson& d) { d["normalizer"] = deep; }, "normalizers nested too deeply"},
        {[](OrderedJson& d) {
             d["pre_tokenizer"] = {{"type", "ByteLevel"}};
         },
         "unsupported pre-tokenizer \"ByteLevel\""},
        {[](OrderedJson& d) { d["pre_tokenizer"]["behavior"] = "Sideways"; },
         "unsupported Split behavior \"Sideways\""},
        {[](OrderedJson& d) {
             d["post_processor"] = {{"type", "RobertaProcessing"}};
         },
         "unsupported post-processor \"RobertaProcessing\""},
        {[](OrderedJson& d) { d["post_processor"]["single"].erase(1); },
         "TemplateProcessing \"single\" must hold the sequence A exactly once"},
        {[](OrderedJson& d) { d["post_processor"]["special_tokens"].erase("<eos>"); },
         "TemplateProcessing special token \"<eos>\" is not defined"},
        {[](OrderedJson& d) { d["added_tokens"][0]["single_word"] = true; },
         "added token \"<pad>\" is single_word, which is not supported"},
        {[](OrderedJson& d) { d["added_tokens"][0]["id"] = -4; },
         "added token \"<pad>\" needs a non-negative 32-bit \"id\""},
    };
    for (const auto& [change, reason] : cases) {
        OrderedJson description = description_;
        change(description);
        EXPECT_EQ(loadFailure(description), "tokenizer.json: " + reason);
    }
    // The description is valid again here, so these errors can only come from the config, and the
    // message names that file. They follow the loop because the config they write stays in the
    // folder.
    EXPECT_EQ(loadFailure(description_, R"({"add_eos_token": true, "eos_token": "<nope>"})"),
              "tokenizer_config.json: eos_token \"<nope>\" is not a token");
    EXPECT_EQ(loadFailure(description_, R"({"add_bos_token": "yes"})"),
              "tokenizer_config.json: \"add_bos_token\" is not a Boolean");
    EXPECT_EQ(loadFailure(description_, "[1,"), "tokenizer_config.json: malformed JSON at byte 3");
}

TEST_F(GeneralTokenizerTest, UnreadableMalformedTruncatedOrDeepFilesFailCleanly) {
    // Shows that the unchanged description loads, so later failures come from the damage done to
    // it, and creates the file that the next line removes.
    EXPECT_EQ(loadFailure(description_), "(loaded)");
    std::filesystem::remove(folder_.path() / "tokenizer.json");
    try {
        GeneralTokenizer tokenizer(folder_.path());
        // FAIL() returns from the enclosing function, which works here because a test body returns
        // void.
        FAIL() << "loaded without a tokenizer.json";
    } catch (const TokenizerLoadError& error) {
        EXPECT_EQ(std::string(error.what()), "tokenizer.json: couldn't read: No such file or directory");
    }

    const std::string document = description_.dump();
    // Takes raw bytes, unlike loadFailure, because broken JSON can't be expressed as a JSON value.
    // Each return builds a std::string so that the lambda has a single return type.
    const auto failure = [&](const std::string& bytes) {
        folder_.write("tokenizer.json", bytes);
        try {
            GeneralTokenizer tokenizer(folder_.path());
        } catch (const TokenizerLoadError& error) {
            return std::string(error.what());
        }
        return std::string("(loaded)");
    };
    // rfind with position 0 tests for a prefix, which leaves the exact byte offset open.
    EXPECT_EQ(failure("{\"model\": [1 2]}").rfind("tokenizer.json: malformed JSON at byte ", 0), 0u);
    // Well-formed JSON, but a string instead of an object, so it gets a different message from the
    // parse errors.
    EXPECT_EQ(failure("\"tokens\""), "tokenizer.json: not a tokenizer description");
    // The byte 0xFF never occurs in valid UTF-8, so the parser rejects the string.
    EXPECT_EQ(failure("{\"a\": \"\xFF\"}").rfind("tokenizer.json: malformed JSON at byte ", 0), 0u);
    // The step spreads at most 97 cuts over the document, and the added 1 keeps it above zero:
    // 9,700 bytes give a step of 101 and cuts at 0, 101 and so on up to 9,696. Cut 0 is an empty
    // file, and each cut loses at least the closing brace.
    for (std::size_t cut = 0; cut < document.size(); cut += document.size() / 97 + 1) {
        EXPECT_EQ(failure(document.substr(0, cut)).rfind("tokenizer.json: malformed JSON at byte ", 0), 0u)
            << cut;
    }
    // Deep nesting: unclosed, it is malformed; closed, inside a section nothing reads, it loads.
    EXPECT_EQ(
        failure("{\"decoder\":" + std::string(1'000'000, '[')).rfind("tokenizer.json: malformed JSON", 0),
        0u);
    // Numbers beyond a double's range, in either file.
    std::string huge = document;
    // Position 1 is just after the opening brace, so the new member goes in front of the existing
    // ones and needs its trailing comma. A double ends near 1.8e308.
    huge.insert(1, "\"size\": 1e999,");
    EXPECT_EQ(failure(huge).rfind("tokenizer.json: malformed JSON: ", 0), 0u) << failure(huge);
    EXPECT_EQ(loadFailure(description_, R"({"model_max_length": 1e999})")
                  .rfind("tokenizer_config.json: malformed JSON: ", 0),
              0u);
    // The config written just above would make the next load fail, whatever tokenizer.json holds.
    std::filesystem::remove(folder_.path() / "tokenizer_config.json");
    std::string nested = document;
    nested.insert(1, "\"deep\":" + std::string(1'000'000, '[') + std::string(1'000'000, ']') + ",");
    EXPECT_EQ(failure(nested), "(loaded)");
}

OrderedJson repeatedReplace(const std::string& pattern, const std::string& content, int times) {
    // Starts as an explicit array, so zero repetitions give an empty list instead of null. The
    // steps run in a chain, so n doublings turn one "a" into 2^n of them.
    OrderedJson steps = OrderedJson::array();
    for (int i = 0; i < times; ++i)
        steps.push_back({{"type", "Replace"}, {"pattern", {{"String", pattern}}}, {"content", content}});
    return steps;
}

TEST_F(GeneralTokenizerTest, ANormalizerThatCompoundsFailsLoadingAtOnce) {
    // Forty doublings of "a", and an added token "a" that is normalized while loading.
    description_["normalizer"] = {{"type", "Sequence"}, {"normalizers", repeatedReplace("a", "aa", 40)}};
    description_["added_tokens"].push_back(addedToken(id("a"), "a", {{"normalized", true}}));
    EXPECT_EQ(loadFailure(description_), "tokenizer.json: normalizer grows a text more than 16 times");
}

TEST_F(GeneralTokenizerTest, NormalizingStopsWithAnErrorPastSixteenTimesAText) {
    // A long step that never grows dilutes the load probe enough to pass it; six doublings of "a" then grow
    // a text of "a"s 64 times.
    const OrderedJson spaces = description_["normalizer"];
    const GeneralTokenizer standard = load(description_);
    const auto withSteps = [&](int doublings, std::size_t fillerBytes) {
        const std::string filler(fillerBytes, 'z');
        OrderedJson steps = OrderedJson::array({spaces});
        // A filler of zero bytes is skipped because Replace refuses an empty pattern. The index
        // takes the single step out of its array.
        if (fillerBytes > 0) steps.push_back(repeatedReplace(filler, filler, 1)[0]);
        for (const OrderedJson& step : repeatedReplace("a", "aa", doublings)) steps.push_back(step);
        description_["normalizer"] = {{"type", "Sequence"}, {"normalizers", steps}};
        return load(description_);
    };
    const GeneralTokenizer tokenizer = withSteps(6, 200);
    // Loading succeeds and encode() reports the error. Four bytes may grow to 64: the fourth
    // doubling reaches that exactly and the fifth, at 128, exceeds it.
    EXPECT_EQ(testsupport::embeddingErrorMessage([&] { tokenizer.encode("aaaa"); }),
              "Text grows too long when normalized");
    // A text the steps do not grow encodes as before; one grown exactly sixteen times encodes too.
    EXPECT_EQ(tokenizer.encode("the end"), standard.encode("the end"));
    // Four doublings give exactly 16 times the text, which is still allowed both at load and when
    // encoding, so the limit is inclusive.
    const GeneralTokenizer sixteenfold = withSteps(4, 0);
    EXPECT_EQ(sixteenfold.encode("a"), standard.encode(std::string(16, 'a')));
    EXPECT_EQ(sixteenfold.encode("a b"), standard.encode(std::string(16, 'a') + " b"));
}

}  // namespace
}  // namespace nimbret
