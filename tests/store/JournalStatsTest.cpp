/*
 * Checks the counts and precisions that Journal::stats derives from logged entries and their
 * outcomes. Each test writes rows at chosen times around a fixed now, then asks for a window of
 * days ending there. A precision is the share of judged entries with a useful outcome, and it is
 * absent when nothing was judged. Shadow entries are judged indirectly, through later pulls with a
 * matching fingerprint.
 */
#include <gtest/gtest.h>

#include <limits>

#include "NimbretCore/store/Journal.h"
#include "StoreTestSupport.h"
#include "platform/files/Paths.h"

namespace nimbret {
namespace {

using db::Connection;
using Mode = JournalEntry::Mode;
using testsupport::TemporaryFolder;

// The journal is opened and queried with this same instant, so the window does not depend on the
// real clock. It is large enough for times eight days earlier to stay positive.
const double now = 1'000'000;

class JournalStatsTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    Journal journal{folder.url("journal.sqlite"), Date::fromUnixSeconds(now)};

    std::int64_t log(Mode mode, double at, std::vector<std::int64_t> items = {1},
                     std::string fingerprint = "fp", std::string bundleID = "com.example.app") {
        std::vector<JournalEntry::Shown> shown;
        // The item ID doubles as the unit ID, so tests need to name only one number.
        for (auto item : items) shown.emplace_back(item, item, ItemKind::document, 0.5, 0.5, Features{});
        return journal.log(JournalEntry{mode, bundleID, fingerprint, 1.0, shown, std::nullopt},
                           Date::fromUnixSeconds(at));
    }
    void record(Outcome outcome, std::int64_t entry, std::int64_t item, std::int64_t position, double at) {
        journal.record(outcome, entry, item, position, Date::fromUnixSeconds(at));
    }
    JournalStats stats(std::int64_t days = 7) { return journal.stats(days, Date::fromUnixSeconds(now)); }
};

// With nothing judged the precisions are empty rather than zero, and the JSON leaves their keys
// out.
TEST_F(JournalStatsTest, EmptyJournalHasCountsButNoPrecisions) {
    auto result = stats();
    JournalStats expected;
    expected.days = 7;
    EXPECT_EQ(result, expected);
    EXPECT_EQ(
        json::encodeText(result),
        R"({"days":7,"pulls":0,"ambient":0,"shadow":0,"useful":0,"dismissed":0,"ignored":0,"calendar":0})");
    EXPECT_EQ(json::decodeText<JournalStats>(json::encodeText(result)), result);
}

TEST_F(JournalStatsTest, PullPrecisionsAtTheFirstAndAnyPosition) {
    // Judged: useful at 0 and 4; useful only at 4; ignored only. Unjudged: a pull without outcomes.
    auto both = log(Mode::pull, now - 100);
    record(Outcome::opened, both, 1, 0, now - 90);
    record(Outcome::previewed, both, 2, 4, now - 90);
    auto deep = log(Mode::pull, now - 100);
    record(Outcome::copied, deep, 5, 4, now - 90);
    auto ignored = log(Mode::pull, now - 100);
    record(Outcome::ignored, ignored, 1, 0, now - 90);
    log(Mode::pull, now - 100);
    // Muted and blocked are dismissals; an unknown outcome text counts nowhere.
    record(Outcome::muted, ignored, 2, 1, now - 90);
    record(Outcome::blocked, ignored, 3, 2, now - 90);
    // The row is inserted directly because record accepts only Outcome values. It sits at position
    // 0 of the deep pull, so counting it as useful would raise the first-position precision from
    // 1/3 to 2/3.
    journal.pool().write([&](Connection& db) {
        db.execute(
            "INSERT INTO outcome (entry_id, item_id, position, outcome, at) VALUES (?, 1, 0, 'loved', ?)",
            {deep, now - 90});
    });

    auto result = stats();
    EXPECT_EQ(result.pulls, 4);
    // Outcomes are counted one by one here: opened and previewed on the first pull and copied on
    // the second make three.
    EXPECT_EQ(result.useful, 3);
    EXPECT_EQ(result.dismissed, 2);
    EXPECT_EQ(result.ignored, 1);
    EXPECT_EQ(result.pullPrecisionAt1, 1.0 / 3);
    // Three pulls were judged and two had a useful outcome. The one at position 4 counts, so this
    // value is not limited to the first three positions.
    EXPECT_EQ(result.pullPrecisionAt3, 2.0 / 3);
    EXPECT_FALSE(result.ambientPrecision.has_value());
    EXPECT_FALSE(result.shadowPrecision.has_value());
}

TEST_F(JournalStatsTest, AJudgedPullWithOnlyAnIgnoredOutcomeHasZeroPrecision) {
    auto pull = log(Mode::pull, now - 10);
    record(Outcome::ignored, pull, 1, 0, now - 5);
    auto result = stats();
    // One judged pull without a hit gives 0 of 1, which is a real zero and not a missing value.
    EXPECT_EQ(result.pullPrecisionAt1, 0.0);
    EXPECT_EQ(result.pullPrecisionAt3, 0.0);
    EXPECT_EQ(result.ignored, 1);
}

TEST_F(JournalStatsTest, CalendarEntriesCountInEveryModeAndAreJudgedWhenAmbient) {
    // Calendar entries are recognised by this bundle ID, whatever their mode, so the test builds
    // it with the same function that supplies the application's identifiers.
    const std::string calendar = files::bundleIdentifier(".nimbret.calendar");
    auto ambient = log(Mode::ambient, now - 10, {1}, "a", calendar);
    record(Outcome::revealed, ambient, 1, 2, now - 5);
    auto pull = log(Mode::pull, now - 10, {1}, "b", calendar);
    record(Outcome::dismissed, pull, 1, 0, now - 5);
    log(Mode::ambient, now - 10, {1}, "c", calendar);  // not judged
    auto other = log(Mode::ambient, now - 10, {1}, "d");
    record(Outcome::dismissed, other, 1, 0, now - 5);

    auto result = stats();
    EXPECT_EQ(result.calendar, 3);
    // The two calendar entries logged as ambient are counted here as well as under calendar.
    EXPECT_EQ(result.ambient, 3);
    EXPECT_EQ(result.pulls, 1);
    // Only the revealed ambient entry is judged, giving 1 of 1. Including the dismissed calendar
    // pull would make it 0.5.
    EXPECT_EQ(result.calendarPrecision, 1.0);
    // Two ambient entries were judged, one revealed and one dismissed; the third has no outcome
    // and stays out of the divisor.
    EXPECT_EQ(result.ambientPrecision, 0.5);
    EXPECT_EQ(result.pullPrecisionAt1, 0.0);
}

TEST_F(JournalStatsTest, ShadowsAreJudgedThroughPullsOfTheSameContextWithinTheHour) {
    struct Case {
        const char* name;
        double pullAt;
        bool judged;
    };
    const Case cases[] = {{"same instant", 1000, true},
                          {"just inside the hour", 4599.5, true},
                          {"an hour later", 4600, false},
                          {"before the shadow", 999, false}};
    for (const auto& c : cases) {
        // Emptying the journal keeps the shadows and pulls of earlier cases from being counted or
        // matched in this one.
        journal.deleteAll();
        auto shadowAt = now - 10'000;
        // The table places the shadow at 1000, and this offset moves that scale to the real times.
        // A pull at 4599.5 is 3599.5 seconds after the shadow and qualifies; at 4600 the full 3600
        // seconds have passed and it does not.
        auto offset = shadowAt - 1000;
        log(Mode::shadow, shadowAt, {42, 7});
        auto pull = log(Mode::pull, offset + c.pullAt, {9, 42});
        // Item 42 is in both lists, so a useful outcome on the pull makes the shadow a hit.
        record(Outcome::opened, pull, 42, 3, now - 1);
        auto result = stats();
        EXPECT_EQ(result.shadow, 1) << c.name;
        EXPECT_EQ(result.shadowPrecision, c.judged ? std::optional(1.0) : std::nullopt) << c.name;
    }
}

TEST_F(JournalStatsTest, ShadowJudgingUsesEveryCandidateAndCanonicalFingerprints) {
    // Both strings read as the same word in UTF-8: one holds a single accented character, the
    // other a plain e followed by a combining accent. Comparing bytes would keep them apart.
    const std::string composed = "caf\xc3\xa9", decomposed = "cafe\xcc\x81";
    // Judged and a hit through the second of two candidates, whose fingerprint is written differently.
    log(Mode::shadow, now - 500, {42}, composed);
    log(Mode::pull, now - 450, {1}, decomposed);
    auto second = log(Mode::pull, now - 400, {42}, decomposed);
    record(Outcome::dragged, second, 42, 0, now - 300);
    // Judged and no hit: its only candidate has just a dismissal.
    log(Mode::shadow, now - 500, {8}, "other");
    auto dismissed = log(Mode::pull, now - 490, {8}, "other");
    record(Outcome::dismissed, dismissed, 8, 0, now - 300);
    // Never judged: an empty list, and a list that does not decode.
    log(Mode::shadow, now - 500, {}, "other");
    auto broken = log(Mode::shadow, now - 500, {8}, "other");
    journal.pool().write([&](Connection& db) {
        // The stored object lacks the other required fields, so the list fails to decode. The
        // entry must then drop out of judging without making stats fail.
        db.execute("UPDATE entry SET suggestions = '[{\"itemID\":8}]' WHERE id = ?", {broken});
    });
    // Its own outcome counts as useful but does not judge it.
    auto own = log(Mode::shadow, now - 500, {5}, "lonely");
    record(Outcome::opened, own, 5, 0, now - 300);

    auto result = stats();
    EXPECT_EQ(result.shadow, 5);
    // Of five shadows two are judged and one of those is a hit, hence 1 of 2.
    EXPECT_EQ(result.shadowPrecision, 0.5);
    EXPECT_EQ(result.useful, 2);
}

TEST_F(JournalStatsTest, TheWindowSelectsEntriesAndOutcomesByTheirOwnTimes) {
    // Eight days is one day beyond the default window of seven.
    auto old = log(Mode::pull, now - 8 * 86'400);
    record(Outcome::opened, old, 1, 0, now - 100);  // inside the window, for an entry outside it
    auto recent = log(Mode::ambient, now - 86'400);
    record(Outcome::opened, recent, 1, 0, now - 8 * 86'400);  // outside the window
    auto result = stats();
    EXPECT_EQ(result.pulls, 0);
    EXPECT_EQ(result.ambient, 1);
    EXPECT_EQ(result.useful, 1);
    EXPECT_FALSE(result.pullPrecisionAt1.has_value());
    // The ambient entry is inside the window but its only outcome is not, so it counts as
    // unjudged.
    EXPECT_FALSE(result.ambientPrecision.has_value());

    // Zero days: only rows at or after now. Negative: a window in the future.
    log(Mode::pull, now);
    EXPECT_EQ(stats(0).pulls, 1);
    // Three negative days put the start of the window after now, so none of the rows logged so far
    // qualify.
    auto future = stats(-3);
    EXPECT_EQ(future.days, -3);
    EXPECT_EQ(future.pulls + future.ambient + future.useful, 0);
    EXPECT_EQ(future.usefulPerDay(), 0.0);
    JournalStats perDay;
    perDay.useful = 6;
    perDay.days = -2;
    // The divisor is at least one day, so six useful outcomes over -2 days stay 6.0, while over 4
    // days they give 1.5.
    EXPECT_EQ(perDay.usefulPerDay(), 6.0);
    perDay.days = 4;
    EXPECT_EQ(perDay.usefulPerDay(), 1.5);

    // The widest windows neither overflow nor fail.
    auto everything = stats(std::numeric_limits<std::int64_t>::max());
    // The old pull and the one logged at now are both included. Subtracting this many days in
    // plain 64-bit seconds would overflow.
    EXPECT_EQ(everything.pulls, 2);
    EXPECT_EQ(everything.ambient, 1);
    EXPECT_EQ(stats(std::numeric_limits<std::int64_t>::min()).pulls, 0);
}

}  // namespace
}  // namespace nimbret
