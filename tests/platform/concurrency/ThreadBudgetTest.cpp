/*
 * Checks how many threads the process may use and how the compute pool is sized from that number.
 * FixedSource feeds chosen inputs through the same interface as the system source, so the tables
 * don't depend on the machine. The last checks of the second and third tests use the process-wide
 * budget and pool, and so compare values with each other or with a lower bound.
 */
#include "platform/concurrency/ThreadBudget.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/concurrency/ComputePool.h"

namespace nimbret {
namespace {

class FixedSource final : public ThreadBudget::Source {
  public:
    FixedSource(std::optional<std::string> variable, int allowed)
        : variable_(std::move(variable)), allowed_(allowed) {}
    std::optional<std::string> variable() const override { return variable_; }
    int allowedCPUs() const override { return allowed_; }

  private:
    std::optional<std::string> variable_;
    int allowed_;
};

TEST(ThreadBudget, TheVariableWinsOnlyWithAUsableCountElseTheAllowedCPUs) {
    struct Case {
        std::optional<std::string> variable;
        int allowed;
        int expected;
    };
    // A usable count may exceed the allowed CPUs ("12" with 8 gives 12) and reaches up to 1024;
    // "1025" falls back to the 8 allowed. Text is taken whole or not at all, so "4x" and " 4" fall
    // back too. The fallback is raised to at least one: "0" with -1 gives 1.
    const Case cases[] = {
        {std::nullopt, 8, 8}, {std::nullopt, 2, 2},
        {"1", 2, 1},          {"3", 8, 3},
        {"12", 8, 12},        {"1024", 8, 1024},
        {"1025", 8, 8},       {"0", 8, 8},
        {"-2", 8, 8},         {"", 8, 8},
        {"4x", 8, 8},         {" 4", 8, 8},
        {"four", 8, 8},       {"99999999999999999999", 4, 4},
        {std::nullopt, 0, 1}, {"0", -1, 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ThreadBudget(FixedSource(c.variable, c.allowed)).threads(), c.expected)
            << (c.variable ? *c.variable : "(unset)") << " with " << c.allowed << " CPUs";
    }
}

TEST(ThreadBudget, TheSystemSourceReadsTheAffinityMaskAndTheEnvironment) {
    EXPECT_GE(ThreadBudget::systemSource().allowedCPUs(), 1);
    // The test runner sets the variable for every test process.
    const char* text = std::getenv("NIMBRET_THREADS");
    EXPECT_EQ(ThreadBudget::systemSource().variable(),
              text ? std::optional<std::string>(text) : std::nullopt);
    EXPECT_GE(ThreadBudget::process().threads(), 1);
}

TEST(ThreadBudget, TheComputePoolHasOneWorkerLessThanTheBudget) {
    struct Case {
        std::optional<std::string> variable;
        int allowed;
        std::size_t workers;
    };
    // The thread that calls parallelFor is the one left out of the worker count: "4" on 64 CPUs
    // gives a budget of 4 and 3 workers.
    const Case cases[] = {
        {"1", 2, 0},
        {std::nullopt, 2, 1},
        {std::nullopt, 1, 0},
        {"4", 64, 3},
    };
    for (const auto& c : cases) {
        ComputePool pool{ThreadBudget(FixedSource(c.variable, c.allowed))};
        EXPECT_EQ(pool.workerCount(), c.workers)
            << (c.variable ? *c.variable : "(unset)") << " with " << c.allowed;
        std::atomic<int> ran{0};
        // All 50 iterations must complete even in the pools with no worker, where nobody but the
        // caller can run them.
        pool.parallelFor(50, [&](std::size_t) { ran++; });
        EXPECT_EQ(ran.load(), 50);
    }
    EXPECT_EQ(ComputePool::shared().workerCount() + 1,
              static_cast<std::size_t>(ThreadBudget::process().threads()));
}

}  // namespace
}  // namespace nimbret
