/*
 * Checks the contract of spawned jobs: how results and errors reach those who join, how
 * cancellation spreads, and what a job takes over from the place that spawned it. Latches hold
 * bodies at known points while the test thread cancels or inspects them, and value() serves as the
 * join that makes their side effects readable. The later tests cover the inherited context, namely
 * task-local values and priority.
 */
#include "platform/concurrency/Job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/JobContext.h"

namespace nimbret {
namespace {

// The constructor argument is what get() returns where no binding is in force.
const TaskLocal<std::string> currentName("none");
const TaskLocal<int> currentDepth(0);

TEST(Job, EveryJoinerGetsTheResultOrTheError) {
    std::latch go(1);
    auto job = spawn([&] {
        go.wait();
        return std::string("done");
    });
    // Sized up front so that each waiter writes to its own element and needs no lock.
    std::vector<std::string> seen(4);
    std::vector<Job<void>> waits;
    for (int i = 0; i < 4; ++i) waits.push_back(spawn([&, i, job] { seen[i] = job.value(); }));
    EXPECT_FALSE(job.isFinished());
    go.count_down();
    for (auto& wait : waits) wait.value();
    EXPECT_EQ(seen, std::vector<std::string>(4, "done"));
    EXPECT_TRUE(job.isFinished());

    auto failing = spawn([]() -> int { throw std::runtime_error("broken"); });
    EXPECT_THROW(failing.value(), std::runtime_error);
    // The error stays with the job, so a second join throws it again.
    EXPECT_THROW(failing.value(), std::runtime_error);
}

TEST(Job, CancellationReachesTheBodyAndSurfacesAsCancellationError) {
    std::latch started(1);
    auto job = spawn([&] {
        started.count_down();
        systemClock().sleep(std::chrono::hours(1));  // wakes on cancellation
        return 1;
    });
    started.wait();
    job.cancel();
    EXPECT_TRUE(job.isCancelled());
    EXPECT_THROW(job.value(), CancellationError);

    // A job that ignores its cancellation runs to its end and keeps its result.
    std::latch gate(1);
    auto stubborn = spawn([&] {
        gate.wait();
        // Returning 2 shows that the flag was set although nothing interrupted the body; 3 would
        // mean the cancellation was lost.
        return isCancelled() ? 2 : 3;
    });
    stubborn.cancel();
    gate.count_down();
    EXPECT_EQ(stubborn.value(), 2);
}

TEST(Job, ChildJobsAreCancelledWithTheirParentOthersAreNot) {
    std::latch childrenStarted(2);
    std::atomic<bool> childStopped{false};
    std::atomic<bool> independentStopped{false};
    std::latch release(1);
    auto parent = spawn([&] {
        // The child swallows its cancellation, so child.value() returns normally and the parent
        // goes on to open the latch. If it escaped here, the parent would leave early and the
        // independent job would wait forever.
        auto child = spawn(
            [&] {
                childrenStarted.count_down();
                try {
                    systemClock().sleep(std::chrono::hours(1));
                } catch (const CancellationError&) {
                    childStopped = true;
                }
            },
            JobOptions{.child = true});
        auto independent = spawn([&] {
            childrenStarted.count_down();
            release.wait();
            // Read only after the child has stopped, hence after the parent was cancelled, so
            // false really means that the cancellation did not spread here.
            independentStopped = isCancelled();
        });
        child.value();
        release.count_down();
        independent.value();
    });
    // Both inner jobs must be running before the cancel, so that it meets one of each sort.
    childrenStarted.wait();
    parent.cancel();
    parent.value();
    EXPECT_TRUE(childStopped);
    EXPECT_FALSE(independentStopped);
}

TEST(Job, ReleasesWhatItCapturedBeforeItIsSeenFinished) {
    auto resource = std::make_shared<int>(7);
    std::weak_ptr<int> watch = resource;
    // The pointer is moved in, leaving the closure as the sole owner; the weak pointer can expire
    // only once the job has destroyed its closure.
    auto job = spawn([resource = std::move(resource)] { return *resource; });
    EXPECT_EQ(job.value(), 7);
    EXPECT_TRUE(watch.expired());
}

TEST(JobContext, TaskLocalValuesTravelIntoSpawnedJobs) {
    EXPECT_EQ(currentName.get(), "none");
    // Declared outside the block so that the result can be read after the bindings have ended.
    Job<std::vector<std::string>> job;
    {
        auto name = currentName.bind("search");
        auto depth = currentDepth.bind(1);
        job = spawn([] {
            std::vector<std::string> seen{currentName.get(), std::to_string(currentDepth.get())};
            auto inner = currentDepth.bind(2);  // shadows the outer binding in this job only
            // Spawned while depth is bound to 2, so it sees "search/2": the name from the
            // outermost scope, the depth from its direct parent.
            auto grandchild =
                spawn([] { return currentName.get() + "/" + std::to_string(currentDepth.get()); });
            seen.push_back(grandchild.value());
            seen.push_back(std::to_string(currentDepth.get()));
            return seen;
        });
        EXPECT_EQ(currentDepth.get(), 1);
    }
    // The bindings ended here, but the job took its own copy of them.
    EXPECT_EQ(currentName.get(), "none");
    EXPECT_EQ(job.value(), (std::vector<std::string>{"search", "1", "search/2", "2"}));
}

TEST(JobContext, PriorityIsInheritedUnlessGiven) {
    auto outer = spawn(
        [] {
            auto inherited = spawn([] { return JobContext::current().priority; });
            auto given = spawn([] { return JobContext::current().priority; },
                               JobOptions{.priority = JobPriority::utility});
            return std::pair(inherited.value(), given.value());
        },
        JobOptions{.priority = JobPriority::userInitiated});
    auto [inherited, given] = outer.value();
    EXPECT_EQ(inherited, JobPriority::userInitiated);
    EXPECT_EQ(given, JobPriority::utility);
    // Outside a job the context still answers: priority userInitiated, not cancelled, and
    // checkCancellation() passes.
    EXPECT_EQ(JobContext::current().priority, JobPriority::userInitiated);
    EXPECT_FALSE(isCancelled());
    EXPECT_NO_THROW(checkCancellation());
}

}  // namespace
}  // namespace nimbret
