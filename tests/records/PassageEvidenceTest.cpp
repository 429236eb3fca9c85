/*
 * Checks that a passage and its ordered sources survive JSON unchanged and that equality and
 * hashing see each part of them. Two helpers build the sources, one without a message and one
 * with. The tests encode such values, or copy them and alter a single field, then compare the
 * result with the untouched value.
 */
#include "NimbretCore/records/PassageEvidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace nimbret {
namespace {

PassageEvidence::Source unitSource() {
    return {7, 11, std::nullopt, Date::sinceReferenceDate(1000.5), 3, 12};
}

// The row number drives the identifiers: row 1 gives item 21, unit 31 and guid "G-1", so two
// sources never share them. The two empty members of the reference do not appear in the JSON.
PassageEvidence::Source messageSource(std::int64_t rowID) {
    PassageEvidence::Source source{
        20 + rowID,
        30 + rowID,
        MessageReference{rowID, "G-" + std::to_string(rowID), 5, std::nullopt, std::nullopt},
        Date::sinceReferenceDate(2000),
        0,
        4};
    return source;
}

TEST(PassageEvidenceTest, SourceWithoutMessageLeavesTheKeyOutAndRoundTrips) {
    // 0.625 and 1000.5 are exact in binary, so both the text and the round trip can be compared
    // exactly.
    const PassageEvidence evidence{"the passage", {unitSource()}, 0.625};
    const std::string text = json::encodeText(evidence);
    EXPECT_EQ(
        text,
        R"({"text":"the passage","sources":[{"itemID":7,"unitID":11,"modified":1000.5,"utf16Location":3,)"
        R"("utf16Length":12}],"cosine":0.625})");
    EXPECT_EQ(json::decodeText<PassageEvidence>(text), evidence);
}

TEST(PassageEvidenceTest, MessageSourcesKeepTheirOrder) {
    const PassageEvidence evidence{"hello\nthere", {messageSource(1), messageSource(2)}, 0.5};
    const std::string text = json::encodeText(evidence);
    EXPECT_NE(text.find(R"("message":{"rowID":1,"guid":"G-1","chatID":5},"modified":2000)"),
              std::string::npos);
    const auto decoded = json::decodeText<PassageEvidence>(text);
    EXPECT_EQ(decoded, evidence);
    ASSERT_EQ(decoded.sources.size(), 2u);
    EXPECT_EQ(decoded.sources[0].message->rowID, 1);
    EXPECT_EQ(decoded.sources[1].message->rowID, 2);

    // The same two sources in another order make a different value, so the hash must depend on
    // order and not merely combine the elements.
    PassageEvidence swapped = evidence;
    std::swap(swapped.sources[0], swapped.sources[1]);
    EXPECT_NE(swapped, evidence);
    EXPECT_NE(std::hash<PassageEvidence>{}(swapped), std::hash<PassageEvidence>{}(evidence));
}

TEST(PassageEvidenceTest, EqualityAndHashingCoverEveryField) {
    const PassageEvidence base{"text", {messageSource(1)}, 0.25};
    const std::hash<PassageEvidence> hash;

    // The two zeros compare equal although their bits differ, so hashing the raw bits would break
    // the rule that equal values have equal hashes.
    PassageEvidence positiveZero = base, negativeZero = base;
    positiveZero.cosine = 0.0;
    negativeZero.cosine = -0.0;
    EXPECT_EQ(positiveZero, negativeZero);
    EXPECT_EQ(hash(positiveZero), hash(negativeZero));

    // Each change touches one field of a fresh copy. A field added to the type needs an entry
    // here, or nothing checks that equality and hashing include it.
    std::vector<std::function<void(PassageEvidence&)>> changes = {
        [](PassageEvidence& e) { e.text = "other"; },
        [](PassageEvidence& e) { e.cosine = 0.5; },
        [](PassageEvidence& e) { e.sources.push_back(e.sources[0]); },
        [](PassageEvidence& e) { e.sources[0].itemID += 1; },
        [](PassageEvidence& e) { e.sources[0].unitID += 1; },
        [](PassageEvidence& e) { e.sources[0].message.reset(); },
        [](PassageEvidence& e) { e.sources[0].message->guid = "G-other"; },
        [](PassageEvidence& e) { e.sources[0].modified = e.sources[0].modified + 1; },
        [](PassageEvidence& e) { e.sources[0].utf16Location += 1; },
        [](PassageEvidence& e) { e.sources[0].utf16Length += 1; },
    };
    for (std::size_t i = 0; i < changes.size(); ++i) {
        PassageEvidence changed = base;
        changes[i](changed);
        EXPECT_NE(changed, base) << "change " << i;
        // Hashes may collide in principle; this expects only that these particular changes do not.
        EXPECT_NE(hash(changed), hash(base)) << "change " << i;
    }
}

TEST(PassageEvidenceTest, DecodingFailsWithoutARequiredKey) {
    const json::Json whole = json::encode(PassageEvidence{"t", {messageSource(1)}, 0.5});
    for (const char* key : {"text", "sources", "cosine"}) {
        json::Json document = whole;
        document.erase(key);
        EXPECT_THROW(json::decode<PassageEvidence>(document), json::DecodingError) << key;
    }
    for (const char* key : {"itemID", "unitID", "modified", "utf16Location", "utf16Length"}) {
        json::Json document = whole;
        // Removes the key from the nested source, not from the passage itself.
        document["sources"][0].erase(key);
        try {
            json::decode<PassageEvidence>(document);
            // Reached only when decoding did not throw, which is a failure.
            ADD_FAILURE() << key;
        } catch (const json::DecodingError& error) {
            // The error must say where decoding failed, so its path has to contain the missing
            // key.
            EXPECT_NE(error.path().find(key), std::string::npos) << error.path();
        }
    }
    // An explicit null reads as no message, just as a missing key does.
    json::Json nullMessage = whole;
    nullMessage["sources"][0]["message"] = nullptr;
    EXPECT_FALSE(json::decode<PassageEvidence>(nullMessage).sources[0].message);
}

TEST(PassageEvidenceTest, NonFiniteCosineFailsEncoding) {
    // JSON has no number for NaN or infinity, so encoding has to refuse them.
    for (double cosine :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_THROW(json::encodeText(PassageEvidence{"t", {unitSource()}, cosine}), json::EncodingError);
    }
}

}  // namespace
}  // namespace nimbret
