#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace nimbret::bench {

// The threads of this process as the kernel schedules them, read from /proc/self/task: each one's nice
// value, scheduling policy and CPU time, so that a benchmark can tell at which priority the CPU time of a
// stretch of work went, library threads (OpenMP's teams) included. The thread that takes a census (the one
// that watches) is kept apart from the others.
class ThreadCensus {
  public:
    // The threads of this process now; one that ends while they are read is left out.
    static ThreadCensus take();

    // One line, for each nice value and policy of the other threads in this census: how many there are, how
    // many of them used the CPU since `earlier` (a thread new since then counts all its time) and the CPU
    // seconds they used; then the CPU seconds of the thread that took the census. The time of threads that
    // ended in between is missing. Both censuses must be taken on the same thread.
    std::string describeSince(const ThreadCensus& earlier) const;

    // The CPU seconds that the other threads at a nice value of `leastNice` or more used since `earlier`.
    double cpuSecondsSince(const ThreadCensus& earlier, int leastNice) const;

  private:
    struct Thread {
        int nice = 0;
        int policy = 0;
        std::uint64_t ticks = 0;  // user and system time, in clock ticks
    };

    // The ticks `id` used since `earlier`, all of them when it is new.
    std::uint64_t ticksSince(const ThreadCensus& earlier, int id) const;

    int caller_ = 0;                 // the thread id of the thread that took it
    std::map<int, Thread> threads_;  // by thread id, the caller's included
};

}  // namespace nimbret::bench
