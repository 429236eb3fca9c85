/*
 * Checks how SourceSettings is read from JSON and written to it, and when two values are equal.
 * Tables of cases drive the decoding, error and equality tests, and a failing row prints its JSON
 * or its name. The decoding and round-trip checks compare with the same equality that the last
 * test covers, so a member left out of it would also go unnoticed in them.
 */
#include "NimbretCore/indexing/SourceSettings.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

TEST(SourceSettings, DecodesEveryKeyOptionallyWithDefaultsForNull) {
    // Positional values follow the member order: includes, excludes, excludedKinds, notes,
    // messages, homeOverride. Both flags are false because their defaults are true, so an ignored
    // key would show.
    SourceSettings full{{"/a", "/b"}, {"/a/x"}, {ItemKind::image, ItemKind::pdf}, false, false, "/tmp/demo"};
    struct Case {
        const char* json;
        SourceSettings expected;
    };
    // A null counts as an absent key, unknown keys are skipped, and the repeated "pdf" collapses,
    // so three names give a set of two kinds.
    const Case cases[] = {
        {"{}", SourceSettings{}},
        {R"({"notes":null,"messages":null,"includes":null,"excludes":null,"excludedKinds":null,"homeOverride":null})",
         SourceSettings{}},
        {R"({"notes":false})", SourceSettings{.notes = false}},
        {R"({"excludedKinds":["pdf","image","pdf"]})",
         SourceSettings{.excludedKinds = {ItemKind::pdf, ItemKind::image}}},
        {R"({"unknown":1,"messages":true})", SourceSettings{}},
        {R"({"includes":["/a","/b"],"excludes":["/a/x"],"excludedKinds":["image","pdf"],"notes":false,)"
         R"("messages":false,"homeOverride":"/tmp/demo"})",
         full},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::decodeText<SourceSettings>(c.json), c.expected) << c.json;
    }
}

TEST(SourceSettings, AWrongTypeFailsWithTheDecodersError) {
    struct Case {
        const char* json;
        const char* message;
    };
    // The path in parentheses tells where decoding stopped: in ["pdf","folder"] the first item is
    // good, so the error is at index 1. A wrong type at the top level has no path.
    const Case cases[] = {
        {R"({"notes":"yes"})", "Expected to decode Bool but found a string instead. (at notes)"},
        {R"({"excludedKinds":["pdf","folder"]})",
         "Cannot initialize ItemKind from invalid value folder (at excludedKinds[1])"},
        {R"({"includes":"/a"})", "Expected to decode an array but found a string instead. (at includes)"},
        {R"({"includes":[1]})", "Expected to decode a string but found a number instead. (at includes[0])"},
        {R"({"homeOverride":false})",
         "Expected to decode a string but found a boolean instead. (at homeOverride)"},
        {R"([])", "Expected to decode a dictionary but found an array instead."},
    };
    for (const auto& c : cases) {
        try {
            // Only a DecodingError is caught, so another exception type fails the test.
            // ADD_FAILURE doesn't return, so the remaining cases still run.
            json::decodeText<SourceSettings>(c.json);
            ADD_FAILURE() << "decoded " << c.json;
        } catch (const json::DecodingError& error) {
            EXPECT_STREQ(error.what(), c.message) << c.json;
        }
    }
}

TEST(SourceSettings, EncodesTheSixKeysInOrderAndTheOverrideOnlyWhenSet) {
    EXPECT_EQ(json::encodeText(SourceSettings{}),
              R"({"includes":[],"excludes":[],"excludedKinds":[],"notes":true,"messages":true})");
    // The kinds go in as message, document and come out as document, message: the output doesn't
    // follow the order given.
    SourceSettings settings{{"/a"}, {"/b"}, {ItemKind::message, ItemKind::document}, false, true, "/h"};
    EXPECT_EQ(json::encodeText(settings),
              R"({"includes":["/a"],"excludes":["/b"],"excludedKinds":["document","message"],"notes":false,)"
              R"("messages":true,"homeOverride":"/h"})");
    EXPECT_EQ(json::decodeText<SourceSettings>(json::encodeText(settings)), settings);
}

TEST(SourceSettings, EqualityComparesListsInOrderAndKindsAsASet) {
    SourceSettings base{{"/a", "/b"}, {"/x"}, {ItemKind::pdf, ItemKind::image}, true, true, std::nullopt};
    struct Case {
        const char* name;
        SourceSettings other;
        bool equal;
    };
    // Each unequal case differs from base in one member, so a member dropped from the comparison
    // fails its own row.
    const Case cases[] = {
        {"same", base, true},
        {"kinds in another order",
         {{"/a", "/b"}, {"/x"}, {ItemKind::image, ItemKind::pdf}, true, true, std::nullopt},
         true},
        {"includes reordered",
         {{"/b", "/a"}, {"/x"}, {ItemKind::pdf, ItemKind::image}, true, true, std::nullopt},
         false},
        {"another exclude",
         {{"/a", "/b"}, {"/y"}, {ItemKind::pdf, ItemKind::image}, true, true, std::nullopt},
         false},
        {"fewer kinds", {{"/a", "/b"}, {"/x"}, {ItemKind::pdf}, true, true, std::nullopt}, false},
        {"notes off",
         {{"/a", "/b"}, {"/x"}, {ItemKind::pdf, ItemKind::image}, false, true, std::nullopt},
         false},
        {"messages off",
         {{"/a", "/b"}, {"/x"}, {ItemKind::pdf, ItemKind::image}, true, false, std::nullopt},
         false},
        {"home override", {{"/a", "/b"}, {"/x"}, {ItemKind::pdf, ItemKind::image}, true, true, "/h"}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(base == c.other, c.equal) << c.name;
}

}  // namespace
}  // namespace nimbret
