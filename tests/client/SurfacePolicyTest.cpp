/*
 * Checks the rules that decide whether an ambient suggestion may appear: a confidence threshold, a
 * pause after each surfacing, and a memory of items per topic. The helper surfaced combines the
 * tests on single suggestions, and its result goes to didSurface, which starts the pause and bars
 * those items from the topic. Recording an outcome can bar an item too but starts no pause. The
 * last test covers the text form of AmbientMode.
 */
#include "NimbretCore/client/SurfacePolicy.h"

#include <gtest/gtest.h>

#include "NimbretCore/client/AmbientMode.h"
#include "NimbretCore/records/Suggestion.h"

namespace nimbret {
namespace {

const Date start = Date::sinceReferenceDate(790'000'000);

TEST(SurfacePolicySettings, TurnTheSensitivityIntoAConfidenceThreshold) {
    struct Case {
        double sensitivity;
        double threshold;
    };
    const Case cases[] = {{-1, 0.85}, {0, 0.85}, {0.5, 0.675}, {5.0 / 7.0, 0.6},
                          {1, 0.5},   {2, 0.5},  {100, 0.5}};
    for (const Case& c : cases) {
        SurfacePolicy::Settings settings;
        settings.sensitivity = c.sensitivity;
        EXPECT_DOUBLE_EQ(settings.threshold(), c.threshold) << c.sensitivity;
    }

    // The default sensitivity of 5/7 gives a threshold of 0.6, which itself still counts as
    // confident.
    SurfacePolicy policy{SurfacePolicy::Settings{}};
    EXPECT_TRUE(policy.isConfident(0.6));
    EXPECT_FALSE(policy.isConfident(0.59));
    policy.settings.sensitivity = 1;
    EXPECT_TRUE(policy.isConfident(0.5)) << "the current settings count";
}

TEST(SurfacePolicySettings, CodeAsAnObjectOfThreeRequiredNumbers) {
    SurfacePolicy::Settings settings;
    EXPECT_EQ(settings, (SurfacePolicy::Settings{5.0, 5.0 / 7.0, 60.0}));
    settings.baseGap = 90;
    const std::string text = json::encodeText(settings);
    // The key order and the number format are part of the check; the sensitivity is written with
    // enough digits to decode to the very same double.
    EXPECT_EQ(text, R"({"dwell":5.0,"sensitivity":0.7142857142857143,"baseGap":90.0})");
    EXPECT_EQ(json::decodeText<SurfacePolicy::Settings>(text), settings);
    // The first three each lack one key, and the last has text where a number belongs; no default
    // fills in for either.
    for (const char* missing :
         {R"({"dwell":5,"sensitivity":0.5})", R"({"sensitivity":0.5,"baseGap":60})",
          R"({"dwell":5,"baseGap":60})", R"({"dwell":5,"sensitivity":"high","baseGap":60})"}) {
        EXPECT_THROW(json::decodeText<SurfacePolicy::Settings>(missing), json::DecodingError) << missing;
    }
}

TEST(SurfacePolicy, WaitsTheGapAfterASurfacing) {
    SurfacePolicy policy{SurfacePolicy::Settings{}};
    EXPECT_EQ(policy.signalDelay(start), 0.0);
    policy.didSurface({}, "A", start);
    EXPECT_EQ(policy.signalDelay(start + 10), 50.0) << "an empty list counts as a surfacing";
    EXPECT_EQ(policy.signalDelay(start + 60), 0.0);
    EXPECT_EQ(policy.signalDelay(start + 600), 0.0);
    // A time before the surfacing waits longer: 60 seconds of gap plus the 5 still to pass.
    EXPECT_EQ(policy.signalDelay(start - 5), 65.0);
    // The delay is worked out from the current gap at each question, so a shorter gap applies at
    // once to a surfacing already made: 20 - 10 = 10.
    policy.settings.baseGap = 20;
    EXPECT_EQ(policy.signalDelay(start + 10), 10.0);
}

TEST(SurfacePolicy, KeepsSurfacedAndDismissedItemsFromTheirTopic) {
    SurfacePolicy policy{SurfacePolicy::Settings{}};
    policy.didSurface({1, 2}, "A", start);
    EXPECT_FALSE(policy.maySuggest(1, "A"));
    EXPECT_FALSE(policy.maySuggest(2, "A"));
    EXPECT_TRUE(policy.maySuggest(1, "B"));
    EXPECT_TRUE(policy.maySuggest(3, "A"));
    EXPECT_FALSE(policy.isDismissed(1, "A")) << "surfaced is not dismissed";

    for (Outcome outcome : allOutcomes) {
        // A fresh policy for each outcome keeps an earlier dismissal from barring the item in a
        // later round.
        SurfacePolicy judged{SurfacePolicy::Settings{}};
        judged.record(outcome, 7, "A");
        const bool dismissing = outcome == Outcome::dismissed || outcome == Outcome::blocked;
        EXPECT_EQ(judged.isDismissed(7, "A"), dismissing) << rawValue(outcome);
        EXPECT_EQ(judged.maySuggest(7, "A"), !dismissing) << rawValue(outcome);
        EXPECT_FALSE(judged.isDismissed(7, "B")) << rawValue(outcome);
        EXPECT_TRUE(judged.maySuggest(7, "B")) << rawValue(outcome);
        EXPECT_EQ(judged.signalDelay(start), 0.0) << "an outcome is no surfacing";
    }
}

// What the app surfaces of an ambient answer: the suggestions marked eligible whose confidence reaches the
// threshold and whose item may still be suggested under the topic.
std::vector<std::int64_t> surfaced(const SurfacePolicy& policy, const std::vector<Suggestion>& answer,
                                   const std::string& topic) {
    // This just asks the policy and keeps the order of the answer; nothing is barred until the
    // caller passes the ids to didSurface.
    std::vector<std::int64_t> shown;
    for (const Suggestion& suggestion : answer) {
        // A suggestion without an eligibility mark counts as not eligible.
        if (suggestion.ambientEligible.value_or(false) && policy.isConfident(suggestion.confidence) &&
            policy.maySuggest(suggestion.id(), topic)) {
            shown.push_back(suggestion.id());
        }
    }
    return shown;
}

Suggestion suggestion(std::int64_t id, double confidence, std::optional<bool> eligible) {
    Suggestion s;
    s.item.id = id;
    s.confidence = confidence;
    s.ambientEligible = eligible;
    return s;
}

TEST(SurfacePolicy, DecidesWhichSuggestionsOfAnAmbientAnswerToSurface) {
    SurfacePolicy policy{SurfacePolicy::Settings{}};
    // Under "A", 1 and 2 pass, the latter right at 0.6. 3 falls short of it, 4 and 5 are not
    // marked eligible, and 6 is blocked.
    const std::vector<Suggestion> answer{
        suggestion(1, 0.9, true),   suggestion(2, 0.6, true),          suggestion(3, 0.59, true),
        suggestion(4, 0.95, false), suggestion(5, 0.95, std::nullopt), suggestion(6, 0.7, true),
    };
    policy.record(Outcome::blocked, 6, "A");
    EXPECT_EQ(surfaced(policy, answer, "A"), (std::vector<std::int64_t>{1, 2}));
    policy.didSurface(surfaced(policy, answer, "A"), "A", start);
    EXPECT_EQ(surfaced(policy, answer, "A"), (std::vector<std::int64_t>{}));
    // Both the surfacing and the block were under "A", so "B" gets 1 and 2 again, and 6 as well.
    EXPECT_EQ(surfaced(policy, answer, "B"), (std::vector<std::int64_t>{1, 2, 6}));
    EXPECT_EQ(policy.signalDelay(start + 1), 59.0);

    policy.settings.sensitivity = 0;
    // Of the three still allowed under "B", 0.6 and 0.7 now fall below the threshold and 0.9
    // remains.
    EXPECT_EQ(surfaced(policy, answer, "B"), (std::vector<std::int64_t>{1})) << "a threshold of 0.85";
}

TEST(AmbientMode, TravelsAsItsRawValue) {
    EXPECT_EQ(ambientMode("shadow"), AmbientMode::shadow);
    for (AmbientMode mode : allAmbientModes) {
        EXPECT_EQ(ambientMode(rawValue(mode)), mode);
        EXPECT_EQ(json::decodeText<AmbientMode>(json::encodeText(mode)), mode);
    }
    EXPECT_EQ(allAmbientModes[1], AmbientMode::shadow);
    EXPECT_EQ(json::encodeText(AmbientMode::on), R"("on")");
    // The match is exact, including case; an unknown name gives no value here, whereas decoding it
    // from JSON throws.
    for (const char* other : {"Shadow", "ON", "", "auto"})
        EXPECT_EQ(ambientMode(other), std::nullopt) << other;
    EXPECT_THROW(json::decodeText<AmbientMode>(R"("Off")"), json::DecodingError);
}

}  // namespace
}  // namespace nimbret
