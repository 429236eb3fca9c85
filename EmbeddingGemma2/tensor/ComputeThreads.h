#pragma once

namespace nimbret {

// Makes libtorch and OpenMP compute the embedding network on the process's thread budget (ThreadBudget.h).
// libtorch's own default is the count of physical cores as its CPU probe sees them, which on some machines
// is half of what the process may use. Safe for concurrent use from any thread.
class ComputeThreads {
  public:
    // Sets libtorch's intra-op thread count to the budget once per process, and the OpenMP thread count of
    // the calling thread once per thread (OpenMP keeps that setting per thread, and the network's products
    // run their parallel regions from whichever thread calls them). Every forward pass calls this first;
    // after the first call on a thread it costs a thread-local check.
    static void apply();
};

}  // namespace nimbret
