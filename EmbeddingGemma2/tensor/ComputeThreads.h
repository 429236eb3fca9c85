#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace nimbret {

// Makes libtorch and OpenMP compute the embedding network on the process's thread budget (ThreadBudget.h).
// libtorch's own default is the count of physical cores as its CPU probe sees them, which on some machines
// is half of what the process may use. Safe for concurrent use from any thread.
class ComputeThreads {
  public:
    // The tokens of a text pass that keep one more thread busy. Every parallel region of a pass, its
    // products included, waits for the last of its team, so a pass of a few tokens is faster on fewer
    // threads than the budget; but even a typed query's products share out well among a few
    // (pass_shapes_bench measures the typed query's pass at 1, 4 and all threads).
    static constexpr std::int64_t kTokensPerThread = 4;

    // The threads a text pass of `tokens` tokens computes on: one per kTokensPerThread tokens begun, at
    // least one and at most `budget`.
    static int threadsFor(std::int64_t tokens, int budget);

    // Whether a batch of several texts runs as one pass per text (spread) rather than as one pass on a team,
    // for a budget of `budget` threads of which other programs leave `free` free: when they leave fewer
    // than half of them. On an idle machine a team of eight took the batches of a cold request two thirds
    // of the time that one pass per thread took (the team's products multiply the batch's rows together,
    // and a quantised matrix expands once per batch instead of once per text), but beside as many busy
    // processes as CPUs 1.2 to 1.7 times as long: it shrinks to the CPUs left free, where the spread passes
    // keep their share of every CPU and wait at no barrier. Half is where a team on the free CPUs, at two
    // thirds of the time per CPU, stops being faster than the spread's share of all of them.
    static bool spreadsBatch(int budget, int free);
    // The threads of a budget of `budget` that other programs leave free: the CPUs the process may use
    // (`cpus`; the budget where unknown, 0 or less) less `others`, the runnable threads of other processes,
    // at most the budget and at least one; the whole budget where `others` is unknown. A team larger than
    // that shares its CPUs with their threads, and at each of a pass's hundreds of barriers waits for a
    // member the kernel has parked.
    static int freeThreads(int budget, int cpus, std::optional<int> others);
    // spreadsBatch for the process's budget and the threads other programs leave free now (freeThreads of
    // the threads of other processes that want a CPU, RunnableThreads.h).
    static bool spreadsBatchNow();
    // Replaces the count of other processes' runnable threads (otherRunnableThreads), for tests; nullptr
    // restores it.
    static void countOtherThreadsWith(std::optional<int> (*count)());

    // Sets libtorch's intra-op thread count to the budget once per process, and the OpenMP thread count of
    // the calling thread (OpenMP keeps that setting per thread, and the network's products run their
    // parallel regions from whichever thread calls them) and OpenBLAS's (one for the process) to the
    // threads of the budget that other programs leave free now (freeThreads). Every forward pass calls this
    // or the overload below first.
    static void apply();
    // Like apply(), with the calling thread's OpenMP thread count at most threadsFor(tokens) of the budget.
    static void apply(std::int64_t tokens);

    // The calling thread's OpenMP thread count: the team of the pass it computes.
    static int currentTeam();
    // Makes `team` (a pass's currentTeam) the calling thread's OpenMP thread count, for a thread that takes
    // over part of a pass begun elsewhere: the pass counted the free CPUs once, at its start.
    static void join(int team);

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
