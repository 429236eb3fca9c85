#pragma once

#include <optional>
#include <string_view>

namespace nimbret {

// The one place that decides how many threads the embedding network computes with: the CPUs this process
// may run on (its affinity mask, so a process confined by taskset or a container's cpuset uses what it was
// given), unless the environment variable NIMBRET_THREADS holds a positive integer, which then wins.
// libtorch's own default is the count of physical cores as its CPU probe sees them, which on some machines
// is half of what the process may use.
//
// The count is decided once per process, at the first call of `count` or `apply`; both are safe for
// concurrent use from any thread.
class ComputeThreads {
  public:
    // The largest count NIMBRET_THREADS may ask for.
    static constexpr int kMaximum = 1024;

    // The decision itself: `override` (the variable's text, if set) when it is a decimal integer in
    // 1...kMaximum, else `available` (at least 1).
    static int decide(std::optional<std::string_view> override, int available);

    // The process's count (decided on first use; an unusable NIMBRET_THREADS is logged and ignored).
    static int count();

    // Sets libtorch's intra-op thread count to `count` once per process, and the OpenMP thread count of the
    // calling thread once per thread (OpenMP keeps that setting per thread, and the network's products run
    // their parallel regions from whichever thread calls them). Every forward pass calls this first; after
    // the first call on a thread it costs a thread-local check.
    static void apply();
};

}  // namespace nimbret
