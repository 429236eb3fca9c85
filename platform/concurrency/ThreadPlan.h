#pragma once

#include <cstdint>
#include <optional>

namespace nimbret {

// The tokens of a text pass that keep one more thread busy. Every parallel region of a pass, its products
// included, waits for the last of its team, so a pass of a few tokens is faster on fewer threads than the
// budget; but even a typed query's products share out well among a few (pass_shapes_bench measures the
// typed query's pass at 1, 4 and all threads).
inline constexpr std::int64_t kTokensPerThread = 4;

// What the threads of one forward pass are decided from.
struct PassLoad {
    // The process's thread budget (ThreadBudget.h).
    int budget = 1;
    // The CPUs the process may use; 0 or less when unknown, which counts as the budget.
    int cpus = 0;
    // The runnable threads of other processes (RunnableThreads.h); none when unknown.
    std::optional<int> others;
    // The tokens the pass computes at once; none for a pass whose work doesn't grow with a token count (a
    // picture, a stretch of sound).
    std::optional<std::int64_t> tokens;
    // The texts of a batch that could each run as a pass of their own (1 where they can't).
    std::int64_t texts = 1;
};

// How one forward pass computes.
struct ThreadPlan {
    // The OpenMP team of the pass's calling thread.
    int team = 1;
    // OpenBLAS's threads, which compute the products of tensor-library steps that take no other route.
    int blasThreads = 1;
    // Whether the batch runs as one pass per text, each on its own thread with a team of one, rather than as
    // one pass on a team.
    bool onePassPerText = false;

    friend bool operator==(const ThreadPlan&, const ThreadPlan&) = default;
};

// The plan for a pass under `load`. The team takes the threads of the budget that other programs leave free
// (the CPUs less their runnable threads, at most the budget, at least one; the whole budget when their count
// is unknown): a team larger than that shares its CPUs with their threads, and at each of a pass's hundreds
// of barriers waits for a member the kernel has parked. A text pass takes one thread per kTokensPerThread
// tokens begun of those. OpenBLAS gets all the free threads.
//
// A batch of several texts runs one pass per text, each on a team of one with OpenBLAS on its own thread,
// when other programs leave fewer than half of the budget free. On free CPUs a team is faster (its products
// multiply the batch's rows together, and a quantised matrix expands once per batch instead of once per
// text), but beside busy processes it shrinks to the CPUs left free and waits at every barrier, while passes
// of their own keep their share of every CPU and wait at none; half is where the team on the free CPUs stops
// being faster than that share of all of them (interactive_bench's cold figures, idle and beside as many
// busy processes as CPUs, show both).
ThreadPlan planThreads(const PassLoad& load);

// The runnable threads of other processes up to which a pass under `load` is planned as beside none: the
// CPUs the budget leaves them. Their count matters only above it.
int othersLeavingTheBudget(const PassLoad& load);

}  // namespace nimbret
