#include "EmbeddingGemma2/tensor/ComputeThreads.h"

#include <gtest/gtest.h>
#include <omp.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <ATen/Parallel.h>

#include "platform/concurrency/ComputePool.h"
#include "platform/concurrency/ThreadBudget.h"

namespace nimbret {
namespace {

// The count of CPUs the test process may run on.
int allowedCPUs() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    return ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
}

// Other processes' runnable threads as a test sets them.
std::atomic<int> others{0};
std::optional<int> fixedOthers() {
    return others.load();
}

// libtorch's count is the budget, and a pass's team on any thread is the budget's threads that other
// programs leave free. The process decides its budget once, so the case runs in a process of its own, with
// a budget above one whatever ctest sets and a fixed count of other programs' threads.
TEST(ComputeThreadsDeathTest, TheNetworkComputesOnTheProcessBudgetOnEveryThread) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const int cpus = allowedCPUs();
    if (cpus < 3) GTEST_SKIP() << "needs three CPUs for a team of two beside another program's thread";
    const int budget = std::min(cpus, 4);
    EXPECT_EXIT(
        {
            ::setenv("NIMBRET_THREADS", std::to_string(budget).c_str(), 1);
            ComputeThreads::countOtherThreadsWith(fixedOthers);
            ComputeThreads::apply();
            const int library = at::get_num_threads();
            const int here = ::omp_get_max_threads();
            int elsewhere = 0;
            std::thread([&elsewhere] {
                ComputeThreads::apply();
                elsewhere = ::omp_get_max_threads();
            }).join();
            // Other programs now keep all but two of the CPUs busy.
            others = cpus - 2;
            ComputeThreads::apply();
            std::fprintf(stderr, "library %d, team %d, other thread %d, beside others %d\n", library, here,
                         elsewhere, ::omp_get_max_threads());
            std::fflush(stderr);
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        "library " + std::to_string(budget) + ", team " + std::to_string(budget) + ", other thread " +
            std::to_string(budget) + ", beside others 2\n");
}

// The network's threads and the compute pool's (its workers and the loop's caller) are one count, the
// process's budget, under an affinity mask and whatever NIMBRET_THREADS says. The process decides its budget
// once, so each case runs in a process of its own, which confines itself before anything asks.
TEST(ComputeThreadsDeathTest, TheNetworkAndTheComputePoolComputeOnOneBudget) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "needs two CPUs to confine the process to";
    struct Case {
        const char* variable;  // nullptr: unset
        int cpus;
        const char* threads;
    };
    const Case cases[] = {
        {nullptr, 1, "1"}, {nullptr, 2, "2"}, {"3", 2, "3"}, {"1", 2, "1"}, {"0", 2, "2"}, {"many", 1, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + " on " + std::to_string(c.cpus));
        EXPECT_EXIT(
            {
                cpu_set_t mask;
                CPU_ZERO(&mask);
                for (int cpu = 0, taken = 0; taken < c.cpus; ++cpu) {
                    if (!CPU_ISSET(cpu, &allowed)) continue;
                    CPU_SET(cpu, &mask);
                    ++taken;
                }
                ::sched_setaffinity(0, sizeof mask, &mask);
                if (c.variable) {
                    ::setenv("NIMBRET_THREADS", c.variable, 1);
                } else {
                    ::unsetenv("NIMBRET_THREADS");
                }
                ComputeThreads::apply();
                // libtorch's count, which a thread takes when it first computes (a pass then narrows its
                // team to the CPUs other programs leave free).
                int network = 0;
                std::thread([&network] { network = at::get_num_threads(); }).join();
                std::fprintf(stderr, "network %d, pool %zu\n", network,
                             ComputePool::shared().workerCount() + 1);
                std::fflush(stderr);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(0), std::string("network ") + c.threads + ", pool " + c.threads + "\n");
    }
}

}  // namespace
}  // namespace nimbret
