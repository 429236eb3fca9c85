/*
 * Checks how a search trace gathers durations from the code running under it and reports them in a
 * log line when finished. Steps reach the trace through a task-local binding, the scheduler adds
 * its model time the same way, and a manual clock makes each expected number exact. The fixture
 * swaps in a memory log sink for each test and puts the earlier one back.
 */
#include "NimbretCore/records/SearchTrace.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NimbretCore/EmbeddingScheduler.h"
#include "platform/concurrency/Job.h"
#include "platform/log/Log.h"

namespace nimbret {
namespace {

using namespace std::chrono_literals;
using Priority = EmbeddingScheduler::Priority;

// Adds `milliseconds` to the preparation of the bound trace, as a step of a search does.
void prepare(double milliseconds) {
    // With no trace bound this does nothing, which the unbound call in the first test relies on.
    if (auto trace = SearchTrace::current.get()) trace->addPreparationMilliseconds(milliseconds);
}

class SearchTraceTest : public ::testing::Test {
  protected:
    // The earlier sink is kept because TearDown must reinstall it, or later tests would log into
    // this one.
    void SetUp() override { previous = log::setSink(sink); }
    void TearDown() override { log::setSink(previous); }

    std::vector<std::string> searchLines() const {
        std::vector<std::string> out;
        for (const log::Record& record : sink->records()) {
            // Checked before the category filter, so a record of another category with a different
            // subsystem or level also fails the test.
            EXPECT_EQ(record.subsystem, log::subsystem());
            EXPECT_EQ(record.level, log::Level::info);
            if (record.category == "search") out.push_back(record.message);
        }
        return out;
    }

    std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
    std::shared_ptr<log::Sink> previous;
    ManualClock clock;
};

TEST_F(SearchTraceTest, MarksAddUpAcrossNestedJobsAndTheSchedulersWaitsAndModelCalls) {
    EmbeddingScheduler scheduler(clock);
    auto trace = std::make_shared<SearchTrace>(clock);
    // The clock moves only inside the operation, so each call counts 5 ms as model time and none
    // as waiting.
    const auto modelCall = [&] { scheduler.run(Priority::interactive, [&] { clock.advance(5ms); }); };
    {
        auto binding = SearchTrace::current.bind(trace);
        prepare(1.5);
        // Taking the value waits for the job, so its marks are in before the next call moves the
        // shared clock.
        spawn([&] {
            prepare(0.25);
            if (auto bound = SearchTrace::current.get()) bound->addVectorMilliseconds(3);
            modelCall();
        }).value();
        modelCall();
        trace->addFullTextMilliseconds(2);
        trace->addRankingMilliseconds(4);
        trace->addRankingMilliseconds(0.5);
    }
    // Unbound work changes no trace.
    prepare(100);
    // The clock still advances 5 ms here, which the trace's total includes although its model time
    // does not.
    modelCall();

    const SearchTimings timings = trace->timings();
    // Preparation is 1.5 + 0.25, model time 5 + 5 and ranking 4 + 0.5; the total stays 0 until
    // finish.
    EXPECT_EQ(timings, (SearchTimings{1.75, 0, 10, 3, 2, 4.5, 0}));
    clock.advance(2500us);
    // The total is the clock time since the trace was made, not the sum of the parts: three model
    // calls of 5 ms plus 2.5 ms.
    EXPECT_EQ(trace->finish("completed").totalMilliseconds, 17.5);
    EXPECT_EQ(searchLines(), (std::vector<std::string>{
                                 "Search completed: prepare 1.750000ms, model wait 0.000000ms, model "
                                 "10.000000ms, vectors 3.000000ms, full text 2.000000ms, ranking 4.500000ms, "
                                 "total 17.500000ms"}));
}

TEST_F(SearchTraceTest, EachFinishRecomputesTheTotalAndLogsALine) {
    auto trace = std::make_shared<SearchTrace>(clock);
    clock.advance(1ms);
    const SearchTimings first = trace->finish("cancelled");
    clock.advance(1500ms);
    // The second total still counts from the trace's creation, 1 + 1500 ms, not from the first
    // finish.
    const SearchTimings second = trace->finish("failed");
    EXPECT_EQ(first, (SearchTimings{0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(second.totalMilliseconds, 1501);
    EXPECT_EQ(trace->timings(), second);
    const auto lines = searchLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(
        lines[0],
        "Search cancelled: prepare 0.000000ms, model wait 0.000000ms, model 0.000000ms, vectors 0.000000ms, "
        "full text 0.000000ms, ranking 0.000000ms, total 1.000000ms");
    EXPECT_TRUE(lines[1].starts_with("Search failed: prepare 0.000000ms,"));
    EXPECT_TRUE(lines[1].ends_with("total 1501.000000ms"));
}

TEST(SearchTraceClock, MillisecondsKeepTheirFractionOverLongSpans) {
    const ContinuousClock::time_point start{};
    EXPECT_EQ(millisecondsBetween(start, start + 2s + 250us), 2000.25);
    // A year is 31536000000 ms and 1500 ns adds 0.0015, which a conversion through whole
    // milliseconds would drop.
    EXPECT_EQ(millisecondsBetween(start, start + 86400s * 365 + 1500ns), 31536000000.0015);
}

}  // namespace
}  // namespace nimbret
