#pragma once

#include <optional>
#include <string>

namespace nimbret {

// How many threads the process computes with, decided in one place for every CPU-parallel part (the
// network's products, the compute pool's loops): the CPUs this process may run on (its affinity mask, so a
// process confined by taskset or a container's cpuset uses what it was given), unless the environment
// variable NIMBRET_THREADS holds a decimal integer in 1...kMaximum, which then wins. An unusable variable is
// logged and ignored.
class ThreadBudget {
  public:
    // The largest count NIMBRET_THREADS may ask for.
    static constexpr int kMaximum = 1024;

    // What the budget is decided from. Tests hand in their own.
    class Source {
      public:
        virtual ~Source() = default;
        // The text of NIMBRET_THREADS, if set.
        virtual std::optional<std::string> variable() const = 0;
        // The count of CPUs the process may run on (0 or less when unknown).
        virtual int allowedCPUs() const = 0;
    };

    // The process's source: its environment and its affinity mask (the online CPUs when the mask cannot be
    // read).
    static const Source& systemSource();

    explicit ThreadBudget(const Source& source);

    // The process's budget, decided from systemSource() on first use. Safe for concurrent use.
    static const ThreadBudget& process();

    // At least 1.
    int threads() const { return threads_; }

  private:
    int threads_;
};

}  // namespace nimbret
