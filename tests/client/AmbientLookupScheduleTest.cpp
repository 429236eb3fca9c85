#include "NimbretCore/client/AmbientLookupSchedule.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

// The schedule's clock, in seconds from an arbitrary start.
Date at(double seconds) {
    return Date::sinceReferenceDate(800'000'000) + seconds;
}

TEST(AmbientLookupSchedule, ANewScheduleWaitsTheDebounceAndTheWholeDwell) {
    AmbientLookupSchedule schedule;
    EXPECT_EQ(schedule.settleDelay(at(0)), 2.0);
    EXPECT_EQ(schedule.dwell(at(0)), 0.0);
    EXPECT_EQ(schedule.delay("F", "T", 5, at(0)), 5.0);
    AmbientLookupSchedule negative;
    EXPECT_EQ(negative.delay("F", "T", -1, at(0)), 0.0);
    negative.debounce = -1;
    EXPECT_EQ(negative.settleDelay(at(0)), 0.0);
}

TEST(AmbientLookupSchedule, SettlesDebounceSecondsAfterTheLatestChange) {
    AmbientLookupSchedule schedule;
    schedule.didChange(false, true, at(0));
    schedule.didChange(true, false, at(1.5));
    EXPECT_EQ(schedule.settleDelay(at(2.5)), 1.0);
    EXPECT_EQ(schedule.settleDelay(at(3.5)), 0.0);
    EXPECT_EQ(schedule.settleDelay(at(4)), 0.0);
    EXPECT_EQ(schedule.settleDelay(at(0.5)), 3.0) << "a time before the latest change waits longer";
    // The new topic begins with the run of changes, and the text edit skips the dwell.
    EXPECT_EQ(schedule.delay("F", "T", 10, at(3.5)), 0.0);
    EXPECT_EQ(schedule.dwell(at(3.5)), 3.5);
    EXPECT_EQ(schedule.dwell(at(-1)), 0.0);
}

TEST(AmbientLookupSchedule, WaitsForTheDwellOnOneTopic) {
    AmbientLookupSchedule schedule;
    schedule.didChange(false, true, at(0));
    EXPECT_EQ(schedule.delay("F1", "T", 5, at(3)), 2.0);
    EXPECT_EQ(schedule.delay("F2", "T", 5, at(6)), 0.0) << "the dwell grows across calls on one topic";

    // Switching topics (back to an earlier one too) starts the dwell afresh at the new run of changes.
    schedule.didChange(false, true, at(7));
    EXPECT_EQ(schedule.delay("F3", "U", 5, at(8)), 4.0);
    EXPECT_EQ(schedule.delay("F1", "T", 5, at(9)), 5.0) << "no run of changes: the topic begins now";
    EXPECT_EQ(schedule.dwell(at(10)), 1.0);
}

TEST(AmbientLookupSchedule, ANavigationForgetsAnEarlierTextEdit) {
    AmbientLookupSchedule schedule;
    schedule.didChange(true, false, at(0));
    schedule.didChange(false, true, at(1));
    EXPECT_EQ(schedule.delay("F", "T", 5, at(2)), 4.0);

    schedule.didChange(true, true, at(3));
    EXPECT_EQ(schedule.delay("F", "T", 50, at(4)), 0.0) << "both flags in one call keep the edit";
    EXPECT_EQ(schedule.delay("F", "T", 50, at(5)), 46.0) << "the edit belonged to the run that ended";
}

TEST(AmbientLookupSchedule, ACompletedContextIsNotLookedUpAgainUntilInvalidated) {
    AmbientLookupSchedule schedule;
    schedule.didChange(false, true, at(0));
    schedule.didFinish("F");
    schedule.didChange(true, false, at(1));
    EXPECT_EQ(schedule.delay("F", "T", 5, at(2)), std::nullopt);
    // The run of changes (and its edit) was consumed all the same.
    EXPECT_EQ(schedule.delay("G", "T", 5, at(3)), 2.0);
    EXPECT_EQ(schedule.delay("F", "T", 5, at(3)), std::nullopt);

    schedule.didFinish("G");
    EXPECT_EQ(schedule.delay("F", "T", 5, at(4)), 1.0) << "one completed context at a time";
    schedule.invalidate();
    EXPECT_EQ(schedule.delay("G", "T", 5, at(4)), 1.0);
}

}  // namespace
}  // namespace nimbret
