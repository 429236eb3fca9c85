#include "NimbretCore/recall/SearchCoordinator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>

#include "NimbretCore/records/SearchTrace.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/JobContext.h"

namespace nimbret {
namespace {

using namespace std::chrono_literals;
using Operation = SearchCoordinator::Operation;

class SearchCoordinatorTest : public ::testing::Test {
  protected:
    // A search that marks that it began, then waits on the manual clock until the clock reaches `until`, as a
    // search waits for the model; its response carries `revision` as its one rare term. When its job is
    // cancelled it wakes and fails as a search's checks do, unless it `ignoresCancellation`.
    Operation search(std::uint64_t revision, std::chrono::milliseconds until = 1h,
                     bool ignoresCancellation = false) {
        return [this, revision, until, ignoresCancellation] {
            {
                std::lock_guard lock(mutex);
                began.insert(revision);
                changed.notify_all();
            }
            if (ignoresCancellation) {
                JobContextScope deaf{JobContext{}};
                clock.sleepUntil(origin + until);
            } else {
                clock.sleepUntil(origin + until);
            }
            RecallResponse response;
            response.query.rareTerms = {std::to_string(revision)};
            return response;
        };
    }

    // Runs `operation` as request `revision` of `session` on a thread of its own and waits until the search
    // began. Only for requests that are accepted.
    std::future<std::string> start(const UUID& session, std::uint64_t revision, Operation operation) {
        const std::size_t before = begun(revision);
        auto outcome =
            std::async(std::launch::async, [this, session, revision, operation = std::move(operation)] {
                return describe([&] { return coordinator.run({session, revision}, operation); });
            });
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return began.count(revision) > before; });
        return outcome;
    }
    std::future<std::string> start(std::uint64_t revision, std::chrono::milliseconds until = 1h) {
        return start(session, revision, search(revision, until));
    }

    // "response <revision>", "cancelled" or the error's text.
    template <class F>
    static std::string describe(F&& run) {
        try {
            RecallResponse response = run();
            return "response " + (response.query.rareTerms.empty() ? "" : response.query.rareTerms.front());
        } catch (const CancellationError&) {
            return "cancelled";
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Runs request `revision` on the calling thread, which must not block: a refused request returns at
    // once. Whether the search began is in `began`.
    std::string runNow(const UUID& id, std::uint64_t revision) {
        return describe([&] { return coordinator.run({id, revision}, search(revision, 0ms)); });
    }

    // How many searches of `revision` began.
    std::size_t begun(std::uint64_t revision) {
        std::lock_guard lock(mutex);
        return began.count(revision);
    }

    // The session's entry as revision and whether it holds a job.
    std::optional<std::pair<std::uint64_t, bool>> entry(const UUID& id) const {
        auto found = coordinator.session(id);
        if (!found) return std::nullopt;
        return std::pair{found->revision, static_cast<bool>(found->task)};
    }

    ManualClock clock;
    const ContinuousClock::time_point origin = clock.now();
    SearchCoordinator coordinator;
    const UUID session;
    std::mutex mutex;
    std::condition_variable changed;
    std::multiset<std::uint64_t> began;  // guarded by mutex
};

TEST_F(SearchCoordinatorTest, EachNewerRevisionCancelsTheRunningOneAndOnlyTheNewestGivesItsResponse) {
    auto first = start(1);
    auto second = start(2);
    EXPECT_EQ(first.get(), "cancelled");
    auto third = start(3, 10ms);
    EXPECT_EQ(second.get(), "cancelled");
    EXPECT_EQ(entry(session), (std::pair<std::uint64_t, bool>{3, true}));
    clock.advance(10ms);
    EXPECT_EQ(third.get(), "response 3");
    EXPECT_EQ(entry(session), (std::pair<std::uint64_t, bool>{3, false}));
}

TEST_F(SearchCoordinatorTest, ARevisionNotNewerThanTheSessionsNewestIsRefusedAtOnceAndDisturbsNothing) {
    auto third = start(3, 10ms);
    // An older revision and the same token again, while 3 runs.
    EXPECT_EQ(runNow(session, 2), "cancelled");
    EXPECT_EQ(runNow(session, 3), "cancelled");
    EXPECT_EQ(begun(2), 0u);
    EXPECT_EQ(begun(3), 1u) << "the same token twice must never both run";
    EXPECT_EQ(entry(session), (std::pair<std::uint64_t, bool>{3, true}));
    clock.advance(10ms);
    EXPECT_EQ(third.get(), "response 3");
    // And after it finished.
    EXPECT_EQ(runNow(session, 3), "cancelled");
    EXPECT_EQ(runNow(session, 2), "cancelled");
    EXPECT_EQ(begun(3), 1u);
    EXPECT_EQ(entry(session), (std::pair<std::uint64_t, bool>{3, false}));
}

TEST_F(SearchCoordinatorTest, CancelOfTheRunningRevisionStopsItAndRefusesItLater) {
    auto fifth = start(5);
    coordinator.cancel({session, 5});
    EXPECT_EQ(fifth.get(), "cancelled");
    EXPECT_EQ(entry(session), (std::pair<std::uint64_t, bool>{5, false}));
    EXPECT_EQ(runNow(session, 5), "cancelled");
    EXPECT_EQ(begun(5), 1u);
    EXPECT_EQ(runNow(session, 6), "response 6");
}

TEST_F(SearchCoordinatorTest, CancelOfALaterRevisionStopsTheRunningOne) {
    auto fifth = start(5);
    coordinator.cancel({session, 8});
    EXPECT_EQ(fifth.get(), "cancelled");
    EXPECT_EQ(runNow(session, 8), "cancelled");
    EXPECT_EQ(runNow(session, 9), "response 9");
}

TEST_F(SearchCoordinatorTest, CancelOfAnOlderRevisionChangesNothing) {
    auto fifth = start(5, 10ms);
    coordinator.cancel({session, 4});
    EXPECT_EQ(entry(session), (std::pair<std::uint64_t, bool>{5, true}));
    clock.advance(10ms);
    EXPECT_EQ(fifth.get(), "response 5");
}

TEST_F(SearchCoordinatorTest, CancelOfASessionNeverSeenRecordsItsRevision) {
    coordinator.cancel({session, 7});
    EXPECT_EQ(entry(session), (std::pair<std::uint64_t, bool>{7, false}));
    EXPECT_EQ(runNow(session, 7), "cancelled");
    EXPECT_EQ(runNow(session, 3), "cancelled");
    EXPECT_EQ(runNow(session, 8), "response 8");
}

TEST_F(SearchCoordinatorTest, TheFirstRequestOfASessionRunsWhateverItsRevision) {
    // Revisions compare unsigned: the top half of the range is newer than the bottom half.
    constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    for (std::uint64_t revision : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{1} << 63, top}) {
        EXPECT_EQ(runNow(UUID(), revision), "response " + std::to_string(revision)) << revision;
    }
    const UUID id;
    EXPECT_EQ(runNow(id, std::uint64_t{1} << 63), "response " + std::to_string(std::uint64_t{1} << 63));
    EXPECT_EQ(runNow(id, 5), "cancelled");
    EXPECT_EQ(runNow(id, top), "response " + std::to_string(top));
    EXPECT_EQ(runNow(id, top), "cancelled");
}

TEST_F(SearchCoordinatorTest, SessionsNeverAffectEachOther) {
    const UUID other;
    auto mine = start(session, 5, search(5, 10ms));
    auto theirs = start(other, 9, search(9, 20ms));
    // Older revisions, newer ones and cancels of the other session leave this one alone.
    coordinator.cancel({other, 100});
    EXPECT_EQ(theirs.get(), "cancelled");
    EXPECT_EQ(runNow(other, 2), "cancelled");
    EXPECT_EQ(runNow(other, 101), "response 101");
    clock.advance(10ms);
    EXPECT_EQ(mine.get(), "response 5");
    // A revision this session has not reached still runs although the other session is far ahead.
    EXPECT_EQ(runNow(session, 6), "response 6");
}

TEST_F(SearchCoordinatorTest, ASearchOvertakenWhileItRanGivesNoResultEvenWhenItFinishes) {
    // Searches that miss every cancellation check and finish regardless: overtaken by a newer revision, and
    // by a cancel.
    auto first = start(session, 1, search(1, 10ms, true));
    auto second = start(2, 1h);
    clock.advance(10ms);
    EXPECT_EQ(first.get(), "cancelled");

    const UUID other;
    auto running = start(other, 4, search(4, 20ms, true));
    coordinator.cancel({other, 4});
    clock.advance(10ms);
    EXPECT_EQ(running.get(), "cancelled");

    coordinator.cancel({session, 2});
    EXPECT_EQ(second.get(), "cancelled");
}

TEST_F(SearchCoordinatorTest, ARevisionThatFinishesBeforeTheNextArrivesGivesItsResponse) {
    auto second = start(2, 10ms);
    clock.advance(10ms);
    EXPECT_EQ(second.get(), "response 2");
    auto third = start(3, 20ms);
    clock.advance(10ms);
    EXPECT_EQ(third.get(), "response 3");
}

TEST_F(SearchCoordinatorTest, TheOperationsErrorPassesThroughAndReleasesTheJob) {
    EXPECT_EQ(describe([&] {
                  return coordinator.run({session, 1},
                                         []() -> RecallResponse { throw std::runtime_error("disk full"); });
              }),
              "disk full");
    EXPECT_EQ(entry(session), (std::pair<std::uint64_t, bool>{1, false}));
    EXPECT_EQ(runNow(session, 2), "response 2");
}

TEST_F(SearchCoordinatorTest, TheSearchRunsAtUserInitiatedPriorityWithTheCallersTaskLocalValues) {
    auto trace = std::make_shared<SearchTrace>(clock);
    auto binding = SearchTrace::current.bind(trace);
    JobPriority priority = JobPriority::background;
    coordinator.run({session, 1}, [&] {
        priority = JobContext::current().priority;
        SearchTrace::current.get()->addVectorMilliseconds(2);
        return RecallResponse{};
    });
    EXPECT_EQ(priority, JobPriority::userInitiated);
    EXPECT_EQ(trace->timings().vectorMilliseconds, 2);
}

}  // namespace
}  // namespace nimbret
