/*
 * Checks the JSON layer from text to typed values and back, using small literals and a Point type
 * with its own Coder. Text is parsed first and then decoded through the Coder of the requested
 * type; failures of either stage have to surface as DecodingError, with a byte position for syntax
 * errors and a key path for values that don't match. Encoding has its own EncodingError for
 * numbers JSON cannot express. The last tests pin the nesting limit, which must count real
 * brackets and not those inside strings.
 */
#include "platform/json/Json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/NestedJson.h"

namespace nimbret::json {
namespace {

using testsupport::nestedArrays;

struct Point {
    std::int64_t x = 0;
    std::optional<std::string> label;
};

}  // namespace

// A specialization has to be declared in a namespace that encloses the template, so the unnamed
// namespace is closed before it and reopened after it.
template <>
struct Coder<Point> {
    static Json encode(const Point& p) {
        Json object = Json::object();
        // Both members go through put, which writes nothing for an empty optional: Point{3,
        // nullopt} becomes {"x":3}.
        put(object, "x", p.x);
        put(object, "label", p.label);
        return object;
    }
    static Point decode(const Json& value) {
        // A missing x throws, while a missing or null label gives an empty optional.
        return Point{required<std::int64_t>(value, "x"), optional<std::string>(value, "label")};
    }
};

namespace {

TEST(Json, AbsentOptionalIsLeftOutAndMissingOrNullDecodesAsAbsent) {
    EXPECT_EQ(encodeText(Point{3, std::nullopt}), R"({"x":3})");
    EXPECT_EQ(encodeText(Point{3, "a"}), R"({"x":3,"label":"a"})");
    EXPECT_FALSE(decodeText<Point>(R"({"x":1,"label":null})").label);
}

TEST(Json, DecodingErrorsNameTheKeyPath) {
    // The path grows from the outside in: the second element's x is reported as [1].x. When the
    // outermost value already has the wrong type, as in the last case, there is no path to add.
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {R"([{"label":"a"}])", R"(No value associated with key "x". (at [0].x))"},
        {R"([{"x":"3"}])", "Expected to decode an integer but found a string instead. (at [0].x)"},
        {R"([{"x":1},{"x":true}])", "Expected to decode an integer but found a boolean instead. (at [1].x)"},
        {R"([{"x":1.5}])", "Number 1.5 does not fit in the expected integer type. (at [0].x)"},
        {R"({"x":1})", "Expected to decode an array but found a dictionary instead."},
    };
    for (const auto& c : cases) {
        try {
            decodeText<std::vector<Point>>(c.text);
            ADD_FAILURE() << c.text;
        } catch (const DecodingError& error) {
            EXPECT_STREQ(error.what(), c.expected) << c.text;
        }
    }
    // Text that breaks off fails in the parser, before Point's decoder runs, and still has to
    // arrive as the same exception type.
    EXPECT_THROW(decodeText<Point>(R"({"x":)"), DecodingError);
}

TEST(Json, NonFiniteNumbersFailEncoding) {
    for (double bad :
         {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(encode(bad), EncodingError);
    }
    // One bad element fails the whole array; it is neither skipped nor written as null.
    EXPECT_THROW(encode(std::vector<double>{1.0, std::nan("")}), EncodingError);
}

TEST(Json, DoublesRoundTripInShortestForm) {
    // The comparison below is exact, so the shortest text must still carry enough digits to give
    // back the identical double. The values include a third, which has no finite decimal form, and
    // one close to the smallest normal double.
    for (double value : {0.1, 1.0 / 3.0, 1e300, -2.5e-308, 123456789.123}) {
        auto text = encodeText(value);
        EXPECT_EQ(decodeText<double>(text), value) << text;
    }
    EXPECT_EQ(encodeText(0.1), "0.1");
}

TEST(Json, DatesUUIDsAndURLs) {
    // Dates are written as seconds counted from Unix time 978307200: 12.5 seconds after it gives
    // 12.5, and -1 reads back as 978307199.
    auto date = Date::fromUnixSeconds(978307200.0 + 12.5);
    EXPECT_EQ(encodeText(date), "12.5");
    EXPECT_EQ(decodeText<Date>("-1").unixSeconds(), 978307199.0);

    auto id = UUID::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    ASSERT_TRUE(id);
    // Lower-case input is accepted by UUID::parse, but the encoded form is upper case. The
    // shortened text two lines down lacks the last group and is refused.
    EXPECT_EQ(encodeText(*id), R"("0F8FAD5B-D9CB-469F-A165-70867728950E")");
    EXPECT_EQ(decodeText<UUID>(R"("0F8FAD5B-D9CB-469F-A165-70867728950E")"), *id);
    EXPECT_THROW(decodeText<UUID>(R"("0F8FAD5B-D9CB-469F-A165")"), DecodingError);

    // The trailing slash must survive, since the text is kept as given.
    EXPECT_EQ(decodeText<URL>(R"("https://example.invalid/models/a/")").absoluteString(),
              "https://example.invalid/models/a/");
    EXPECT_THROW(decodeText<URL>(R"("not a url")"), DecodingError);
    EXPECT_THROW(decodeText<URL>(R"("")"), DecodingError);
}

TEST(Json, IntegerRanges) {
    // Each limit is tried with its neighbour: 2^63 - 1 fits a signed 64-bit integer and 2^63 must
    // throw instead of wrapping or rounding.
    EXPECT_EQ(decodeText<std::int64_t>("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_THROW(decodeText<std::int64_t>("9223372036854775808"), DecodingError);
    EXPECT_EQ(decodeText<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_THROW(decodeText<std::uint64_t>("-1"), DecodingError);
    // 4294967296 is 2^32, which would turn into 0 if it were merely cut to a 32-bit int.
    EXPECT_THROW(decodeText<int>("4294967296"), DecodingError);
    // A number written with a fraction is accepted when its value is whole; 1.5 is refused in the
    // key path test above.
    EXPECT_EQ(decodeText<int>("2.0"), 2);
}

TEST(Json, MalformedTextAndOutOfRangeNumbersAreDecodingErrors) {
    // Positions count from zero. In {"x": 1 2} the stray 2 is byte 8, and [1, ends after three
    // bytes, so the missing element is reported at byte 3.
    const std::pair<std::string, std::string> cases[] = {
        {"[1,", "The given data was not valid JSON at byte 3: "},
        {"{\"x\": 1 2}", "The given data was not valid JSON at byte 8: "},
        {"", "The given data was not valid JSON at byte 0: "},
        // Numbers beyond a double's range fail in the parser itself, as a different kind of error.
        {"1e999", "The given data was not valid JSON: "},
        {"{\"x\": 1, \"label\": [-1e999]}", "The given data was not valid JSON: "},
    };
    for (const auto& [text, prefix] : cases) {
        try {
            decodeText<Point>(text);
            ADD_FAILURE() << "decoded " << text;
        } catch (const DecodingError& error) {
            // rfind with start 0 can match only at the beginning, so this compares the prefix and
            // leaves the parser's own wording after it open.
            EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << text << ": " << error.what();
        }
    }
}

TEST(Json, DeeplyNestedInputIsAnErrorNotACrash) {
    // The brackets are never closed, so the text is invalid at any depth limit. What matters is
    // that an exception arrives before recursion can use up the stack.
    std::string deep(100000, '[');
    EXPECT_THROW(decodeText<std::vector<double>>(deep), DecodingError);
}

TEST(Json, ContainersNestedDeeperThanTheLimitAreADecodingErrorAtTheirBracket) {
    EXPECT_EQ(parse(nestedArrays(maximumDepth))["b"], 0);
    // The expected byte is the same for all three depths because parsing stops at the first
    // bracket over the limit. The object takes one level, so maximumDepth - 1 arrays fit, the
    // first at byte 6, and the next bracket is at 6 + maximumDepth - 1.
    for (const int depth : {maximumDepth + 1, 2 * maximumDepth, 100000}) {
        try {
            parse(nestedArrays(depth));
            ADD_FAILURE() << "parsed " << depth << " levels";
        } catch (const DecodingError& error) {
            // The object's bracket and the one of each array before the one too deep.
            EXPECT_EQ(std::string(error.what())
                          .rfind("The given data was not valid JSON at byte " +
                                     std::to_string(6 + maximumDepth - 1) + ": ",
                                 0),
                      0u)
                << depth << ": " << error.what();
        }
    }
}

TEST(Json, BracketsInsideStringsAreNotNesting) {
    // Twice the limit, so a depth count that included string contents would reject these texts.
    const std::string brackets(2 * maximumDepth, '[');
    EXPECT_EQ(parse(R"({"a": ")" + brackets + R"(", "b": 0})")["a"], brackets);
    // An escaped quote doesn't end the string; an escaped backslash before the quote does.
    EXPECT_EQ(parse(R"(["\")" + brackets + R"("])")[0], "\"" + brackets);
    // The surrounding array adds a level: maximumDepth - 1 inside it just reaches the limit, and
    // maximumDepth in the next line exceeds it.
    EXPECT_EQ(parse(R"(["\\", )" + nestedArrays(maximumDepth - 1) + "]")[0], "\\");
    EXPECT_THROW(parse(R"(["\\", )" + nestedArrays(maximumDepth) + "]"), DecodingError);
}

}  // namespace
}  // namespace nimbret::json
