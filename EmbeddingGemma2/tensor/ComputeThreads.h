#pragma once

#include <cstdint>

namespace nimbret {

// Makes libtorch and OpenMP compute the embedding network on the process's thread budget (ThreadBudget.h).
// libtorch's own default is the count of physical cores as its CPU probe sees them, which on some machines
// is half of what the process may use. Safe for concurrent use from any thread.
class ComputeThreads {
  public:
    // The tokens of a text pass that keep one more thread busy. Every parallel region of a pass wakes its
    // team and waits for the last of them, so a pass of a few tokens (a typed query) is faster on fewer
    // threads: its products and its element-wise steps are too small to pay for waking seven threads.
    static constexpr std::int64_t kTokensPerThread = 32;

    // The threads a text pass of `tokens` tokens computes on: one per kTokensPerThread tokens begun, at
    // least one and at most `budget`.
    static int threadsFor(std::int64_t tokens, int budget);

    // Sets libtorch's intra-op thread count to the budget once per process, and the OpenMP thread count of
    // the calling thread to the budget (OpenMP keeps that setting per thread, and the network's products
    // run their parallel regions from whichever thread calls them). Every forward pass calls this or the
    // overload below first.
    static void apply();
    // Like apply(), with the calling thread's OpenMP thread count set to threadsFor(tokens) of the budget.
    static void apply(std::int64_t tokens);
};

}  // namespace nimbret
