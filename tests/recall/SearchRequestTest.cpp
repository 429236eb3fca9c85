/*
 * Checks the JSON form of a search request in both directions: encoding is compared as exact text,
 * decoding as whole values, and malformed input must throw. The tests share one session identifier
 * but no mutable state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "NimbretCore/recall/SearchRequest.h"
#include "NimbretCore/recall/SearchToken.h"

namespace nimbret {
namespace {

const UUID session = *UUID::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0");

TEST(SearchRequestTest, EncodesItsKeysInOrderAndTheTokenOnlyWhenPresent) {
    EXPECT_EQ(json::encodeText(SearchRequest{"tax return", 5}), R"({"text":"tax return","limit":5})");
    // The comparison is on exact text, so it also fixes the upper-case session and the revision as
    // a bare number.
    EXPECT_EQ(
        json::encodeText(SearchRequest{"tax", 5, SearchToken{session, 7}}),
        R"({"text":"tax","limit":5,"token":{"session":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","revision":7}})");
}

TEST(SearchRequestTest, DecodesTheTokenFromAnyCaseAndTakesNullAsAbsent) {
    // Unknown keys such as "extra" are ignored, and a negative limit is kept as -3 rather than
    // clamped while decoding.
    const auto request = json::decodeText<SearchRequest>(
        R"({"text":"t","limit":-3,"extra":1,"token":{"session":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","revision":18446744073709551615}})");
    EXPECT_EQ(request, (SearchRequest{"t", -3, SearchToken{session, 18446744073709551615u}}));
    EXPECT_EQ(json::decodeText<SearchRequest>(R"({"text":"t","limit":1,"token":null})"),
              (SearchRequest{"t", 1}));
}

TEST(SearchRequestTest, RefusesMissingKeysAndRevisionsThatAreNoWholeUnsignedNumber) {
    for (
        const char* text : {
            R"({"limit":1})",
            R"({"text":"t"})",
            R"({"text":"t","limit":"1"})",
            R"({"text":"t","limit":1,"token":{"session":"not a uuid","revision":1}})",
            R"({"text":"t","limit":1,"token":{"session":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"}})",
            R"({"text":"t","limit":1,"token":{"session":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","revision":-1}})",
            R"({"text":"t","limit":1,"token":{"session":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","revision":2.5}})",
            R"({"text":"t","limit":1,"token":{"session":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","revision":18446744073709551616}})",
        }) {
        // The last revision is 18446744073709551616, one above the largest 64-bit unsigned value,
        // so it must fail rather than wrap to 0.
        EXPECT_THROW(json::decodeText<SearchRequest>(text), json::DecodingError) << text;
    }
}

}  // namespace
}  // namespace nimbret
