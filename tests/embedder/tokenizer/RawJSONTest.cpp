#include "embedder/tokenizer/RawJSON.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/TokenizerFixture.h"

namespace nimbret {
namespace {

// A canonical rendering of a value, so that whole documents compare as one string.
std::string render(const RawJSON& value) {
    if (value.isNull()) return "null";
    if (const bool* b = value.boolean()) return *b ? "true" : "false";
    if (const std::int64_t* n = value.number()) return std::to_string(*n);
    if (const std::string* s = value.string()) return "\"" + *s + "\"";
    std::string out;
    if (const RawJSON::Array* elements = value.array()) {
        out = "[";
        for (const RawJSON& element : *elements) out += (out.size() > 1 ? "," : "") + render(element);
        return out + "]";
    }
    out = "{";
    for (const auto& [key, member] : *value.object()) {
        out += (out.size() > 1 ? "," : "") + ("\"" + key + "\":") + render(member);
    }
    return out + "}";
}

std::int64_t syntaxErrorOffset(std::string_view document) {
    try {
        RawJSON::parse(document);
    } catch (const RawJSON::SyntaxError& error) {
        return error.offset();
    }
    return -1;
}

TEST(RawJSONTest, ReadsDocumentsTheWayTheTokenizerFileNeeds) {
    const std::pair<std::string, std::string> cases[] = {
        {" [1,2,3] ", "[1,2,3]"},
        {"[1,]", "[1,0]"},  // a trailing comma yields an extra element 0
        {"1.5", "0"},
        {"1e5", "0"},
        {"-12", "-12"},
        {"+5", "5"},
        {"-", "0"},
        {"99999999999999999999", "0"},
        {"9223372036854775807", "9223372036854775807"},
        {"[nulx, trux, falsy]", "[null,true,false]"},  // only the first letter is looked at
        {"{\"a\":}", "{\"a\":0}"},                     // an empty number run
        {"{\"a\":1,\"a\":2}", "{\"a\":1,\"a\":2}"},    // duplicates are kept, in file order
        {"{}", "{}"},
        {"[]", "[]"},
        {"\"a\\\"b\\\\c\\/d\\q\"", "\"a\"b\\c/dq\""},
        {"\"\\b\\f\\n\\r\\t\"", "\"\b\f\n\r\t\""},
        {"\"\\u00e9\\u2581\"", "\"é▁\""},
        {"\"\\uD83D\\uDE00\"", "\"😀\""},
        {"\"raw \xFF bytes\x01\"", "\"raw \xFF bytes\x01\""},  // not validated, control characters kept
    };
    for (const auto& [document, expected] : cases) {
        EXPECT_EQ(render(RawJSON::parse(document)), expected) << document;
    }
}

TEST(RawJSONTest, MemberLookupTakesTheFirstMatchAndIsAbsentOnOtherValues) {
    const RawJSON document = RawJSON::parse(R"({"a":1,"b":{"c":true},"a":2})");
    ASSERT_NE(document.member("a"), nullptr);
    EXPECT_EQ(*document.member("a")->number(), 1);
    EXPECT_TRUE(*document.member("b")->member("c")->boolean());
    EXPECT_EQ(document.member("z"), nullptr);
    EXPECT_EQ(document.member("a")->member("a"), nullptr);
    EXPECT_EQ(RawJSON::parse("[1]").member("a"), nullptr);
}

TEST(RawJSONTest, MalformedDocumentsFailAtTheOffsetWhereReadingStopped) {
    const std::pair<std::string, std::int64_t> cases[] = {
        {"", 0},
        {"   ", 3},
        {"{", 1},
        {"[1 2]", 3},
        {"[1,2", 4},
        {"{\"a\" 1}", 5},
        {"{\"a\":1,}", 7},  // trailing comma: the next key doesn't start with a quote
        {"{,}", 1},
        {"\"abc", 4},
        {"\"ab\\", 4},
        {"\"\\u12G4\"", 3},
        {"\"\\u12", 5},              // cut short by the end
        {"\"\\u1\"", 3},             // the quote is no digit, though the end is near
        {"\"\\uD800\\u12", 11},      // the end within the second escape of a pair
        {"\"\\uD800\"", 7},          // a lone high surrogate
        {"\"\\uDC00\"", 7},          // a lone low surrogate
        {"\"\\uD800\\u0041\"", 13},  // a high surrogate with a second value below DC00
        {"\"\\uD800\\uE000\"", 13},  // ... or above DFFF
        {"tru", 3},
        {"[1] x", 4},
        {"{\"a\":1} {}", 8},
        {"x", 0},
    };
    for (const auto& [document, offset] : cases) {
        EXPECT_EQ(syntaxErrorOffset(document), offset) << document;
    }
}

TEST(RawJSONTest, DeepNestingFailsWithASyntaxErrorInsteadOfExhaustingTheStack) {
    const int limit = RawJSON::kMaximumDepth;
    const std::string fits = std::string(limit, '[') + std::string(limit, ']');
    EXPECT_NO_THROW(RawJSON::parse(fits));

    EXPECT_EQ(syntaxErrorOffset(std::string(1'000'000, '[')), limit);
    std::string objects;
    for (int i = 0; i < 100'000; ++i) objects += "{\"a\":";
    EXPECT_EQ(syntaxErrorOffset(objects), static_cast<std::int64_t>(limit) * 5);
}

TEST(RawJSONTest, TruncatedAndCorruptedTokenizerFilesNeverCrash) {
    const std::string document = testsupport::syntheticTokenizer(60).dump();
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::string bytes = document.substr(0, random() % document.size());
        if (round % 2 == 1) {
            bytes = document;
            for (int k = 0; k < 3; ++k) bytes[random() % bytes.size()] = static_cast<char>(random());
        }
        try {
            RawJSON::parse(bytes);
        } catch (const RawJSON::SyntaxError& error) {
            EXPECT_GE(error.offset(), 0);
            EXPECT_LE(error.offset(), static_cast<std::int64_t>(bytes.size()));
        }
    }
}

}  // namespace
}  // namespace nimbret
