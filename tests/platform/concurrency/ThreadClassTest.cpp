// Which threads run background work, and what the operating system is told for them.

#include <linux/ioprio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/ComputePool.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/Job.h"
#include "platform/concurrency/ThreadScheduling.h"
#include "support/WaitUntil.h"

namespace nimbret {
namespace {

// The calling thread as the kernel schedules it.
struct SystemState {
    int nice;
    int policy;
    int ioClass;

    static SystemState ofCallingThread() {
        const long io = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0);
        return {::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())), ::sched_getscheduler(0),
                static_cast<int>(IOPRIO_PRIO_CLASS(io))};
    }
    friend bool operator==(const SystemState&, const SystemState&) = default;
};

std::ostream& operator<<(std::ostream& out, const SystemState& state) {
    return out << "nice " << state.nice << ", policy " << state.policy << ", I/O class " << state.ioClass;
}

// What a background thread of this process runs with: the background settings, unless the process was
// already nicer than they ask.
SystemState backgroundState(const SystemState& process) {
    const ThreadSettings settings = *threadSettings(ThreadClass::background);
    return {std::max(process.nice, settings.nice), settings.policy, settings.ioClass};
}

// Records the settings each thread asks for.
class RecordingScheduling final : public ThreadScheduling {
  public:
    void apply(const ThreadSettings& settings) const override {
        std::lock_guard lock(mutex_);
        applied_.emplace_back(std::this_thread::get_id(), settings);
    }
    std::vector<std::pair<std::thread::id, ThreadSettings>> applied() const {
        std::lock_guard lock(mutex_);
        return applied_;
    }

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::thread::id, ThreadSettings>> applied_;  // guarded by mutex_
};

TEST(ThreadClass, BackgroundThreadsYieldTheProcessorsAndTheDisk) {
    EXPECT_EQ(threadSettings(ThreadClass::normal), std::nullopt);
    EXPECT_EQ(threadSettings(ThreadClass::background),
              (ThreadSettings{SCHED_BATCH, 10, IOPRIO_CLASS_IDLE, 0}));
}

// Every job at every priority, spawned from a normal or a background thread, with or without a class of its
// own: the thread it runs on, as the job sees it and as the kernel schedules it.
TEST(ThreadClass, JobsRunOnThreadsOfTheClassTheirPriorityAndOriginGive) {
    const SystemState process = SystemState::ofCallingThread();
    ASSERT_EQ(currentThreadClass(), ThreadClass::normal);
    constexpr auto normal = ThreadClass::normal;
    constexpr auto background = ThreadClass::background;
    struct Case {
        JobPriority priority;
        std::optional<ThreadClass> option;
        ThreadClass spawning;
        ThreadClass expected;
    };
    const std::vector<Case> cases = {
        {JobPriority::userInitiated, std::nullopt, normal, normal},
        // Below user-initiated nobody waits for the work.
        {JobPriority::medium, std::nullopt, normal, background},
        {JobPriority::utility, std::nullopt, normal, background},
        {JobPriority::background, std::nullopt, normal, background},
        // What background work starts is background work, at any priority.
        {JobPriority::userInitiated, std::nullopt, background, background},
        {JobPriority::medium, std::nullopt, background, background},
        {JobPriority::utility, std::nullopt, background, background},
        // A class of its own wins.
        {JobPriority::userInitiated, background, normal, background},
        {JobPriority::utility, normal, normal, normal},
        {JobPriority::medium, normal, background, normal},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(testing::Message() << "priority " << static_cast<int>(row.priority) << ", option "
                                        << (row.option ? static_cast<int>(*row.option) : -1)
                                        << ", spawned from class " << static_cast<int>(row.spawning));
        auto observe = [&] {
            return spawn(
                       [] {
                           return std::pair{currentThreadClass(), SystemState::ofCallingThread()};
                       },
                       JobOptions{.priority = row.priority, .threadClass = row.option})
                .value();
        };
        const auto [threadClass, state] = row.spawning == normal
                                              ? observe()
                                              : spawn(observe, JobOptions{.threadClass = background}).value();
        EXPECT_EQ(threadClass, row.expected);
        EXPECT_EQ(state, row.expected == background ? backgroundState(process) : process);
    }
}

TEST(ThreadClass, EachThreadOfABackgroundExecutorAsksForTheSettingsOnceBeforeItsFirstWork) {
    RecordingScheduling scheduling;
    std::set<std::thread::id> ran;
    {
        Executor executor(
            Executor::Options{.threadClass = ThreadClass::background, .scheduling = &scheduling});
        constexpr int jobs = 4;
        std::mutex mutex;
        for (int round = 0; round < 2; ++round) {
            std::latch done(jobs);
            for (int i = 0; i < jobs; ++i) {
                executor.submit(JobPriority::medium, [&] {
                    std::lock_guard lock(mutex);
                    ran.insert(std::this_thread::get_id());
                    // Each thread had asked before its work ran.
                    bool asked = false;
                    for (const auto& [thread, settings] : scheduling.applied())
                        asked = asked || thread == std::this_thread::get_id();
                    EXPECT_TRUE(asked);
                    EXPECT_EQ(currentThreadClass(), ThreadClass::background);
                    done.count_down();
                });
            }
            done.wait();
        }
    }
    const auto applied = scheduling.applied();
    std::set<std::thread::id> asked;
    for (const auto& [thread, settings] : applied) {
        EXPECT_EQ(settings, *threadSettings(ThreadClass::background));
        asked.insert(thread);
    }
    // A thread may start and end without work; none asks twice.
    EXPECT_TRUE(std::includes(asked.begin(), asked.end(), ran.begin(), ran.end()));
    EXPECT_EQ(applied.size(), asked.size());
}

TEST(ThreadClass, ANormalExecutorAsksForNothing) {
    RecordingScheduling scheduling;
    {
        Executor executor(Executor::Options{.scheduling = &scheduling});
        std::latch done(1);
        executor.submit(JobPriority::utility, [&] {
            EXPECT_EQ(currentThreadClass(), ThreadClass::normal);
            done.count_down();
        });
        done.wait();
    }
    EXPECT_TRUE(scheduling.applied().empty());
}

// A thread takes over the scheduling of the thread that starts it: a normal executor that grows while a
// background thread submits must still give its new threads the process's settings.
TEST(ThreadClass, NormalWorkQueuedFromABackgroundThreadRunsAtTheProcesssSettings) {
    const SystemState process = SystemState::ofCallingThread();
    Executor executor;
    constexpr int jobs = 4;
    std::vector<SystemState> seen(jobs, SystemState{});
    std::latch running(jobs);
    std::thread([&] {
        enterThreadClass(ThreadClass::background);
        ASSERT_EQ(SystemState::ofCallingThread(), backgroundState(process));
        // Every job waits for all of them, so each runs on a thread started for it from here.
        for (int i = 0; i < jobs; ++i) {
            executor.submit(JobPriority::userInitiated, [&, i] {
                seen[i] = SystemState::ofCallingThread();
                running.arrive_and_wait();
            });
        }
    }).join();
    running.wait();
    for (const SystemState& state : seen) EXPECT_EQ(state, process);
}

TEST(ThreadClass, ABackgroundThreadNeverReturnsToNormal) {
    RecordingScheduling scheduling;
    std::thread([&] {
        enterThreadClass(ThreadClass::background, scheduling);
        enterThreadClass(ThreadClass::normal, scheduling);
        enterThreadClass(ThreadClass::background, scheduling);
        EXPECT_EQ(currentThreadClass(), ThreadClass::background);
    }).join();
    EXPECT_EQ(scheduling.applied().size(), 1u);
}

TEST(ThreadClass, WorkMovesToAThreadOfTheClassItNeedsOnlyWhenTheCallerIsOfAnother) {
    static const TaskLocal<std::string> label;
    auto binding = label.bind("request");
    const auto caller = std::this_thread::get_id();
    const auto [elsewhere, seen] = runInThreadClass(ThreadClass::background, [&] {
        return std::pair{
            std::this_thread::get_id() != caller && currentThreadClass() == ThreadClass::background,
            label.get()};
    });
    EXPECT_TRUE(elsewhere);
    EXPECT_EQ(seen, "request");
    EXPECT_EQ(runInThreadClass(ThreadClass::normal, [&] { return std::this_thread::get_id(); }), caller);
    EXPECT_THROW(runInThreadClass(ThreadClass::background, [] { throw std::runtime_error("failed"); }),
                 std::runtime_error);

    // Cancelling the caller cancels the work it waits for.
    std::latch started(1);
    Job<bool> job = spawn([&] {
        return runInThreadClass(ThreadClass::background, [&] {
            started.count_down();
            while (!isCancelled()) std::this_thread::yield();
            return true;
        });
    });
    started.wait();
    job.cancel();
    EXPECT_TRUE(job.value());
}

// The iterations of a loop of a pool of either class run on threads of that class, and the kernel schedules
// them so; the process-wide pool of each class is its own.
TEST(ThreadClass, ComputeLoopsOfBackgroundWorkRunOnBackgroundWorkers) {
    const SystemState process = SystemState::ofCallingThread();
    for (const ThreadClass threadClass : {ThreadClass::normal, ThreadClass::background}) {
        ComputePool pool(3, threadClass);
        std::mutex mutex;
        std::vector<std::pair<ThreadClass, SystemState>> seen;
        std::set<std::thread::id> threads;
        const ComputePool* shared = nullptr;
        std::thread([&] {
            enterThreadClass(threadClass);
            shared = &ComputePool::shared();
            pool.parallelFor(256, [&](std::size_t) {
                const auto state = SystemState::ofCallingThread();
                {
                    std::lock_guard lock(mutex);
                    seen.emplace_back(currentThreadClass(), state);
                    threads.insert(std::this_thread::get_id());
                }
                // Until a worker has taken part, so that the loop is not the caller's alone.
                EXPECT_TRUE(testsupport::waitUntil([&] {
                    std::lock_guard lock(mutex);
                    return threads.size() > 1;
                }));
            });
        }).join();
        EXPECT_EQ(shared == &ComputePool::shared(), threadClass == ThreadClass::normal);
        ASSERT_EQ(seen.size(), 256u);
        EXPECT_GT(threads.size(), 1u);
        for (const auto& [seenClass, state] : seen) {
            EXPECT_EQ(seenClass, threadClass);
            EXPECT_EQ(state, threadClass == ThreadClass::background ? backgroundState(process) : process);
        }
    }
}

}  // namespace
}  // namespace nimbret
