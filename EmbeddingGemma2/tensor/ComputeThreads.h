#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace nimbret {

// Makes libtorch and OpenMP compute the embedding network on the process's thread budget (ThreadBudget.h).
// libtorch's own default is the count of physical cores as its CPU probe sees them, which on some machines
// is half of what the process may use. Safe for concurrent use from any thread.
class ComputeThreads {
  public:
    // The tokens of a text pass that keep one more thread busy. Every parallel region of a pass waits for
    // the last of its team, so a pass of a few tokens is faster on fewer threads than the budget; but even
    // a typed query's products share out well among a few: 16 tokens took 68 ms on one thread, 38 on four
    // and 50 on eight (its team's threads spin between the regions of a pass, LibraryThreads.h).
    static constexpr std::int64_t kTokensPerThread = 4;

    // The threads a text pass of `tokens` tokens computes on: one per kTokensPerThread tokens begun, at
    // least one and at most `budget`.
    static int threadsFor(std::int64_t tokens, int budget);

    // Sets libtorch's intra-op thread count to the budget once per process, and the OpenMP thread count of
    // the calling thread (OpenMP keeps that setting per thread, and the network's products run their
    // parallel regions from whichever thread calls them) and OpenBLAS's (one for the process) to the
    // budget, less the threads of other processes that want a CPU now (at least one): a team larger than
    // the CPUs they leave free waits at each barrier of a pass for a member the kernel has parked. Every
    // forward pass calls this or the overload below first.
    static void apply();
    // Like apply(), with the calling thread's OpenMP thread count at most threadsFor(tokens) of the budget.
    static void apply(std::int64_t tokens);

    // Runs pass(i) for every i in [0, count), each pass on one thread, spread over the compute pool of the
    // calling thread's class (ComputePool::shared) and the calling thread; returns when all have finished
    // and rethrows the first exception of a pass. Within a pass, apply() gives it its own thread alone, and
    // OpenBLAS computes on the thread that calls it. Passes without barriers between threads keep their
    // pace on a machine whose every CPU is busy with other programs, where a team of threads waits at each
    // of a pass's hundreds of barriers for a thread the kernel has given another program. Not for use
    // beside another pass of the process: OpenBLAS's thread count is the process's.
    static void spread(std::size_t count, const std::function<void(std::size_t)>& pass);
};

}  // namespace nimbret
