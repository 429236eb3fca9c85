#pragma once

#include <cstdint>
#include <optional>

#include "platform/concurrency/ThreadPlan.h"

namespace nimbret {

// Makes libtorch and OpenMP compute the embedding network on the process's thread budget (ThreadBudget.h),
// by the plan of each pass (ThreadPlan.h). libtorch's own default is the count of physical cores as its CPU
// probe sees them, which on some machines is half of what the process may use. Safe for concurrent use from
// any thread.
class ComputeThreads {
  public:
    // The plan for a pass of `tokens` tokens (none for a pass whose work doesn't grow with a token count) of
    // `texts` texts that could run apart, on the process's budget, its CPUs and the runnable threads of
    // other processes now (RunnableThreads.h, read once).
    static ThreadPlan plan(std::optional<std::int64_t> tokens, std::int64_t texts = 1);
    // Replaces the count of other processes' runnable threads (otherRunnableThreads), for tests; nullptr
    // restores it.
    static void countOtherThreadsWith(std::optional<int> (*count)());

    // Sets libtorch's intra-op thread count to the budget once per process, the OpenMP thread count of the
    // calling thread to the plan's team (OpenMP keeps that setting per thread, and the network's products
    // run their parallel regions from whichever thread calls them), and OpenBLAS's (one for the process) to
    // the plan's. Every forward pass calls this first, on its own thread.
    static void apply(const ThreadPlan& plan);
    // apply(plan(std::nullopt)): a pass whose work doesn't grow with a token count.
    static void apply();

    // The calling thread's OpenMP thread count: the team of the pass it computes.
    static int currentTeam();
    // Makes `team` (a pass's currentTeam) the calling thread's OpenMP thread count, for a thread that takes
    // over part of a pass begun elsewhere: the pass planned its threads once, at its start.
    static void join(int team);
};

}  // namespace nimbret
