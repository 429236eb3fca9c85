#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace nimbret::bench {

// Self time per tensor operation on the calling thread: while a profile is recording, every operation that
// libtorch records (its dispatched operators and our kernels' named ranges) is timed from start to end,
// minus the time of the operations it called, and summed by name, in wall time and in the processor time
// of the whole process. Operations on other threads (OpenMP workers) are not counted on their own; their
// work is inside the caller's operation, and in its processor time. On a busy machine the processor time
// is the steadier figure: a parallel operation's wall time waits for its slowest thread.
//
// One profile records at a time; start and stop it from the thread that runs the forward passes.
class OperationProfile {
  public:
    struct Entry {
        double seconds = 0;     // wall time
        double cpuSeconds = 0;  // processor time of all the process's threads
        std::int64_t calls = 0;
    };

    OperationProfile();
    ~OperationProfile();
    OperationProfile(const OperationProfile&) = delete;
    OperationProfile& operator=(const OperationProfile&) = delete;

    // Self time by operation name since construction.
    std::map<std::string, Entry> entries() const;
    // Prints the `top` operations by processor self time with their shares of `cpuSeconds` and
    // `wallSeconds` (the processor and wall time of `passes` forward passes), per pass, and the rest in one
    // line.
    void print(const std::string& title, double wallSeconds, double cpuSeconds, int passes, int top) const;

    // The processor time of the whole process so far, as the profile counts it.
    static double processorSeconds();
};

}  // namespace nimbret::bench
