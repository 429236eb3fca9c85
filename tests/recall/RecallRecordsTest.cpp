/*
 * Checks how the records that go into and come out of a recall are written as JSON and read back,
 * and how they compare and hash. The JSON tests encode a complete sample, alter one key at a time
 * and state whether the result may still be decoded. `checkChanges` drives this, and `decodes`
 * adds a round trip for whatever is accepted. The samples fill their optional members, so that
 * each key to be removed is there in the first place. The remaining tests cover the values derived
 * from the records: confidence, identity and the query summary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "NimbretCore/recall/RankingSettings.h"
#include "NimbretCore/recall/RecallRequest.h"
#include "NimbretCore/recall/RecallResponse.h"
#include "store/StoreTestSupport.h"

namespace nimbret {
namespace {

using json::Json;

// Equal arguments give equal suggestions, since the dates set here are fixed and the ids follow
// from `itemID`. Item 4 has unit 40, so the two ids cannot be mistaken for each other.
Suggestion suggestion(std::int64_t itemID, double confidence,
                      std::optional<bool> ambientEligible = std::nullopt) {
    Item item = testsupport::fileItem("/docs/plan-" + std::to_string(itemID) + ".pdf");
    item.id = itemID;
    item.lastUsed = Date::sinceReferenceDate(2000);
    const Unit unit{itemID * 10, itemID, UnitKind::text, Locator::page(3), "the plan for Kestrel"};
    const Features features{0.5, 1.25, true, false, 3, 0.01, 0.25, 0.75, true};
    MatchedLine line;
    line.segments = {{"Wi-Fi: ", false}, {"hunter2", true}};
    line.concealed = true;
    const PassageEvidence evidence{"the plan", {{itemID, itemID * 10, std::nullopt, Date(), 4, 8}}, 0.625};
    return Suggestion{item,     unit, "Mentions Kestrel", "the plan for Kestrel", 0.9, confidence,
                      features, line, evidence,           ambientEligible};
}

RecallRequest request() {
    ContextSnapshot context = ContextSnapshot::text("Lunch with Ada", "Notes", "Notes");
    context.capturedAt = Date::sinceReferenceDate(100);
    return RecallRequest{context, Trigger::ambient, 5, {3, 9}};
}

RecallResponse response() {
    RecallResponse out;
    // The second suggestion is the more confident one, which tells "the first" apart from "the
    // highest" when the response's confidence is checked.
    out.suggestions = {suggestion(1, 0.4, true), suggestion(2, 0.8, false)};
    out.query = Query::Summary{{"Ada", "Kestrel"}, {"gasket"}, 12};
    out.milliseconds = 42.5;
    // The last value is the sum of the six before it.
    out.timings = SearchTimings{1, 2, 3, 4, 5, 6, 21};
    return out;
}

// Whether `value` decodes as T; when it does, encoding the record again gives a text that decodes to the same
// record.
template <class T>
bool decodes(const Json& value) {
    // Only a decoding error counts as a refusal. Another exception leaves the function and fails
    // the test.
    try {
        const T decoded = json::decode<T>(value);
        // A failed comparison is reported here but does not change the result, which says just
        // that decoding worked.
        EXPECT_EQ(json::decodeText<T>(json::encodeText(decoded)), decoded);
        return true;
    } catch (const json::DecodingError&) {
        return false;
    }
}

// One edit of an encoded record, and whether the record must still decode after it.
struct Change {
    const char* name;
    std::function<void(Json&)> apply;
    bool decodes;
};

std::function<void(Json&)> erase(std::string key) {
    // The key is captured by value, because the returned function is called after this one has
    // ended.
    return [key](Json& value) { value.erase(key); };
}
std::function<void(Json&)> set(std::string key, Json to) {
    // Adds the key if it is missing, so the same helper serves for wrong values and for unknown
    // keys.
    return [key, to](Json& value) { value[key] = to; };
}

template <class T>
void checkChanges(const T& sample, const std::vector<Change>& changes) {
    const Json encoded = json::encode(sample);
    // The untouched record must decode to the sample first; otherwise a refusal below would prove
    // nothing about the edit.
    EXPECT_EQ(json::decode<T>(encoded), sample);
    for (const Change& change : changes) {
        // A fresh copy for each change, so that edits do not add up.
        Json changed = encoded;
        change.apply(changed);
        EXPECT_EQ(decodes<T>(changed), change.decodes) << change.name;
    }
    EXPECT_FALSE(decodes<T>(Json::array())) << "an array";
}

// An empty list of exclusions has to be written as one, since null is refused. Triggers are
// matched with their case, a limit must be a whole number, and unknown keys are ignored.
TEST(RecallRecordsJson, RequestNeedsAllFourKeysAndAKnownTrigger) {
    checkChanges(request(), {
                                {"no context", erase("context"), false},
                                {"no trigger", erase("trigger"), false},
                                {"no limit", erase("limit"), false},
                                {"no exclude", erase("exclude"), false},
                                {"null exclude", set("exclude", nullptr), false},
                                {"empty exclude", set("exclude", Json::array()), true},
                                {"pull", set("trigger", "pull"), true},
                                {"capitalised trigger", set("trigger", "Pull"), false},
                                {"unknown trigger", set("trigger", "push"), false},
                                {"limit as text", set("limit", "5"), false},
                                {"fractional limit", set("limit", 2.5), false},
                                {"unknown key", set("extra", 1), true},
                            });
    EXPECT_EQ(json::encodeText(RecallRequest{ContextSnapshot{}, Trigger::pull, 1, {}})
                      .find(R"("trigger":"pull")") != std::string::npos,
              true);
}

// A missing or null `recallIntent` reads as false. Types are not converted: 1 is no Boolean and
// "0.1" is no number.
TEST(RecallRecordsJson, FeaturesDefaultOnlyTheRecallIntent) {
    const Features sample{0.5, -1.5, true, false, 3, 0.01, 0.25, 0.75, true};
    checkChanges(sample, {
                             {"no recallIntent", erase("recallIntent"), true},
                             {"null recallIntent", set("recallIntent", nullptr), true},
                             {"no novelty", erase("novelty"), false},
                             {"no cosine", erase("cosine"), false},
                             {"number for a Boolean", set("agreement", 1), false},
                             {"text for a number", set("fused", "0.1"), false},
                         });
    Json withoutIntent = json::encode(sample);
    // The sample has the value true, so the false found after decoding can only be the default.
    withoutIntent.erase("recallIntent");
    const Features decoded = json::decode<Features>(withoutIntent);
    EXPECT_FALSE(decoded.recallIntent);
    // The default is written out again, which brings the record back to nine keys.
    EXPECT_EQ(json::encode(decoded).size(), 9u);
}

TEST(RecallRecordsJson, SuggestionNeedsItsFirstSevenKeys) {
    // The line, the evidence and the ambient eligibility may be missing or null. A fault inside a
    // nested record, such as features without novelty, refuses the whole suggestion.
    checkChanges(
        suggestion(4, 0.5, true),
        {
            {"no line", erase("line"), true},
            {"null evidence", set("evidence", nullptr), true},
            {"no ambientEligible", erase("ambientEligible"), true},
            {"no reason", erase("reason"), false},
            {"no features", erase("features"), false},
            {"features without novelty", [](Json& value) { value["features"].erase("novelty"); }, false},
            {"text score", set("score", "0.9"), false},
            {"text ambientEligible", set("ambientEligible", "yes"), false},
        });
    Suggestion bare = suggestion(4, 0.5);
    bare.line.reset();
    bare.evidence.reset();
    const Json encoded = json::encode(bare);
    std::vector<std::string> keys;
    // Absent members are left out instead of being written as null, and the keys come in a fixed
    // order.
    for (const auto& [key, value] : encoded.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"item", "unit", "reason", "snippet", "score", "confidence",
                                              "features"}));
    // False is a value of its own and must be written; it does not mean the same as absent.
    bare.ambientEligible = false;
    EXPECT_EQ(json::encode(bare).at("ambientEligible"), false);
}

// The confidence is worked out from the suggestions, so it is neither written nor taken from the
// JSON. The timings may be absent as a whole, but if they are there, each of their keys is needed.
TEST(RecallRecordsJson, ResponseLeavesOutItsConfidenceAndAbsentTimings) {
    checkChanges(response(), {
                                 {"no timings", erase("timings"), true},
                                 {"no milliseconds", erase("milliseconds"), false},
                                 {"no query", erase("query"), false},
                                 {"no suggestions", erase("suggestions"), false},
                                 {"a written confidence is ignored", set("confidence", 1), true},
                                 {"timings missing one key",
                                  [](Json& value) { value["timings"].erase("rankingMilliseconds"); }, false},
                             });
    RecallResponse related = response();
    related.timings.reset();
    const Json encoded = json::encode(related);
    std::vector<std::string> keys;
    for (const auto& [key, value] : encoded.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"suggestions", "query", "milliseconds"}));
    EXPECT_FALSE(json::encode(response()).contains("confidence"));
    EXPECT_EQ(json::encode(response()).at("timings").size(), 7u);
}

// None of these three records fills in a default while decoding.
TEST(RecallRecordsJson, SummaryRankingSettingsAndTimingsNeedEveryKey) {
    const Query::Summary summary{{"Ada"}, {"gasket"}, 4};
    checkChanges(summary, {{"no entities", erase("entities"), false},
                           {"no rareTerms", erase("rareTerms"), false},
                           {"no denseCharacters", erase("denseCharacters"), false}});
    std::vector<Change> settingsChanges{{"unknown key", set("extra", 1), true}};
    const Json settings = json::encode(RankingSettings{});
    // The keys are taken from the encoded settings, so a new setting is tried here without being
    // listed by hand.
    for (const auto& [key, value] : settings.items()) {
        settingsChanges.push_back({"a missing key", erase(key), false});
    }
    // Sixteen settings plus the unknown key. The count also guards against an empty encoding, for
    // which the loop would check nothing.
    ASSERT_EQ(settingsChanges.size(), 17u);
    checkChanges(RankingSettings{}, settingsChanges);
    std::vector<Change> timingsChanges;
    const Json timings = json::encode(SearchTimings{});
    for (const auto& [key, value] : timings.items()) {
        timingsChanges.push_back({"a missing key", erase(key), false});
    }
    checkChanges(SearchTimings{1, 2, 3, 4, 5, 6, 21}, timingsChanges);
}

TEST(RecallRecordsJson, RankingSettingsHoldTheSixteenDefaults) {
    // The exact text fixes the names, the order and the values at once, and whole numbers are
    // written with ".0". A changed default or a new setting has to be entered here too.
    EXPECT_EQ(
        json::encodeText(RankingSettings{}),
        R"({"recentDays":3.0,"recentWeight":0.35,"recentMessageWeight":0.85,"olderWeight":0.5,)"
        R"("recentAmbientConfidence":0.5,"forgottenDays":90.0,"rrfK":60.0,"textWeight":1.0,"imageWeight":0.9,)"
        R"("fullTextWeight":0.8,"entityBoost":1.5,"contextEntityBoost":1.15,"sameFolderPenalty":0.6,)"
        R"("sameTitlePenalty":0.5,"diversity":0.7,"pictureWeight":0.7})");
}

// JSON has no notation for NaN or infinity, so encoding must throw instead of writing something
// that could not be read back.
TEST(RecallRecordsJson, NonFiniteNumbersFailEncoding) {
    Suggestion bad = suggestion(1, 0.5);
    bad.score = std::nan("");
    EXPECT_THROW(json::encode(bad), json::EncodingError);
    RecallResponse slow = response();
    slow.milliseconds = INFINITY;
    EXPECT_THROW(json::encode(slow), json::EncodingError);
}

TEST(RecallRecords, ResponseConfidenceIsTheFirstSuggestions) {
    RecallResponse none;
    // Without suggestions there is no first one, and the confidence is 0.
    EXPECT_EQ(none.confidence(), 0);
    EXPECT_EQ(response().confidence(), 0.4);  // the first, although the second is higher
}

// The id is that of the item, so two suggestions can share it and still differ. Here they differ
// only in an eligibility that is absent in one and false in the other.
TEST(RecallRecords, SuggestionsAreIdentifiedByTheirItemAndEqualOverAllMembers) {
    const Suggestion absent = suggestion(7, 0.5);
    const Suggestion notEligible = suggestion(7, 0.5, false);
    EXPECT_EQ(absent.id(), 7);
    EXPECT_EQ(absent.id(), notEligible.id());
    EXPECT_NE(absent, notEligible);
    EXPECT_EQ(absent, suggestion(7, 0.5));
    EXPECT_EQ(std::hash<Suggestion>{}(absent), std::hash<Suggestion>{}(suggestion(7, 0.5)));

    Features zero;
    Features negativeZero;
    // -0.0 equals 0.0 but has a different bit pattern. Equal records must have equal hashes, so
    // the hash cannot simply use the raw bits.
    negativeZero.cosine = -0.0;
    EXPECT_EQ(zero, negativeZero);
    EXPECT_EQ(std::hash<Features>{}(zero), std::hash<Features>{}(negativeZero));
}

TEST(RecallRecords, QuerySummaryListsEveryKindOfEntityInOrder) {
    Query query;
    // The accent combines with the "e", so these five code points count as four characters.
    query.dense = "cafe\u0301";
    query.entities = {"Ada"};
    query.contextEntities = {"Zoe", "Ada"};
    query.identifiers = {"INV-2041"};
    query.rareTerms = {"gasket"};
    // The entities come first, then those of the context, then the identifiers. Repetitions stay,
    // so "Ada" is listed twice.
    EXPECT_EQ(query.summary(), (Query::Summary{{"Ada", "Zoe", "Ada", "INV-2041"}, {"gasket"}, 4}));
    EXPECT_EQ(Query{}.summary(), Query::Summary{});
}

}  // namespace
}  // namespace nimbret
