#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace nimbret::bench {

// `count` child processes that keep one CPU each busy with arithmetic, at the nice level of the thread that
// makes them, and count the steps of arithmetic they do, for as long as the value lives: they are killed and
// reaped when it is destroyed, and the kernel kills them should that thread end first. Make it on the main
// thread.
class BusyProcesses {
  public:
    // The steps a child does between two updates of its count.
    static constexpr std::uint64_t kStepsPerCount = 1 << 16;

    explicit BusyProcesses(int count);
    ~BusyProcesses();
    BusyProcesses(const BusyProcesses&) = delete;
    BusyProcesses& operator=(const BusyProcesses&) = delete;

    // The steps all children have done so far, as far as they have counted them (to within kStepsPerCount
    // each). Safe to call from any thread.
    std::uint64_t steps() const;

    // What the kernel has given all children so far (their /proc/<pid>/schedstat): their CPU time, their
    // time runnable but waiting for a CPU, and the number of times they were put on one.
    struct Schedule {
        double runSeconds = 0;
        double waitSeconds = 0;
        std::uint64_t timeslices = 0;

        Schedule operator-(const Schedule& earlier) const {
            return {runSeconds - earlier.runSeconds, waitSeconds - earlier.waitSeconds,
                    timeslices - earlier.timeslices};
        }
    };
    Schedule schedule() const;

  private:
    // A child's count, alone on its cache line so that the children do not slow one another down.
    struct alignas(64) Counter {
        std::atomic<std::uint64_t> steps;
    };
    static_assert(std::atomic<std::uint64_t>::is_always_lock_free, "the counts are shared across processes");

    void stop();

    Counter* counters_ = nullptr;  // shared with the children, one each
    int count_ = 0;
    std::vector<pid_t> children_;
};

}  // namespace nimbret::bench
