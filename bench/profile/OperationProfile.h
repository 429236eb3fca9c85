#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace nimbret::bench {

// Self time per tensor operation on the calling thread: while a profile is recording, every operation that
// libtorch records (its dispatched operators and our kernels' named ranges) is timed from start to end,
// minus the time of the operations it called, and summed by name. Operations on other threads (OpenMP
// workers) are not counted on their own; their work is inside the caller's operation.
//
// One profile records at a time; start and stop it from the thread that runs the forward passes.
class OperationProfile {
  public:
    struct Entry {
        double seconds = 0;
        std::int64_t calls = 0;
    };

    OperationProfile();
    ~OperationProfile();
    OperationProfile(const OperationProfile&) = delete;
    OperationProfile& operator=(const OperationProfile&) = delete;

    // Self time by operation name since construction.
    std::map<std::string, Entry> entries() const;
    // Prints the `top` operations by self time with their share of `wallSeconds` (the time of `passes`
    // forward passes), per pass, and the rest in one line.
    void print(const std::string& title, double wallSeconds, int passes, int top) const;
};

}  // namespace nimbret::bench
