#include "platform/concurrency/ThreadPlan.h"

#include <gtest/gtest.h>

#include <optional>

namespace nimbret {
namespace {

PassLoad load(int budget, int cpus, std::optional<int> others,
              std::optional<std::int64_t> tokens = std::nullopt, std::int64_t texts = 1) {
    return {budget, cpus, others, tokens, texts};
}

struct Case {
    PassLoad load;
    ThreadPlan plan;
};

void expectPlans(const std::initializer_list<Case>& cases) {
    for (const Case& c : cases) {
        const PassLoad& l = c.load;
        EXPECT_EQ(planThreads(l), c.plan)
            << "budget " << l.budget << ", " << l.cpus << " CPUs, others " << l.others.value_or(-1)
            << ", tokens " << l.tokens.value_or(-1) << ", texts " << l.texts;
    }
}

// A pass takes the CPUs the process may use that other programs leave free, up to its budget; OpenBLAS gets
// the same.
TEST(ThreadPlan, APassTakesTheCPUsOtherProgramsLeaveFreeUpToTheBudget) {
    expectPlans({
        {load(4, 15, 3), {4, 4, false}},  // a budget below the CPUs keeps its threads
        {load(4, 15, 12), {3, 3, false}},
        {load(4, 15, 14), {1, 1, false}},
        {load(4, 15, 40), {1, 1, false}},  // never fewer than one
        {load(15, 15, 3), {12, 12, false}},
        {load(15, 15, 0), {15, 15, false}},
        {load(8, 8, std::nullopt), {8, 8, false}},  // no count: the whole budget
        {load(6, 0, 2), {4, 4, false}},             // CPUs unknown: the budget's
        {load(1, 15, 14), {1, 1, false}},
        {load(16, 8, 2), {6, 6, false}},  // a budget above the CPUs gets what they leave
    });
}

// A text pass wakes one thread per four tokens begun, of the free ones; OpenBLAS still gets them all.
TEST(ThreadPlan, ATextPassComputesOnOneThreadPerFourTokensOfTheFreeOnes) {
    expectPlans({
        {load(8, 8, 0, 0), {1, 8, false}},
        {load(8, 8, 0, 1), {1, 8, false}},
        {load(8, 8, 0, 4), {1, 8, false}},
        {load(8, 8, 0, 5), {2, 8, false}},
        {load(8, 8, 0, 16), {4, 8, false}},
        {load(8, 8, 0, 20), {5, 8, false}},
        {load(8, 8, 0, 32), {8, 8, false}},
        {load(8, 8, 0, 4096), {8, 8, false}},
        {load(1, 8, 0, 4096), {1, 1, false}},
        {load(64, 64, 0, 4096), {64, 64, false}},
        {load(0, 8, 0, 100), {1, 1, false}},
        {load(8, 8, 5, 32), {3, 3, false}},
        {load(15, 15, 9, 16), {4, 6, false}},  // fewer tokens than free CPUs
    });
}

// A batch runs one pass per text, each on a team of one, once other programs leave fewer than half of the
// budget's CPUs free; a single text, or a batch that must stay one pass, keeps its team.
TEST(ThreadPlan, ABatchRunsOnePassPerTextWhereOtherProgramsTakeHalfTheCPUs) {
    const ThreadPlan spread{1, 1, true};
    expectPlans({
        {load(8, 8, 0, 512, 4), {8, 8, false}},
        {load(8, 8, 4, 512, 4), {4, 4, false}},
        {load(8, 8, 5, 512, 4), spread},
        {load(8, 8, 7, 512, 2), spread},
        {load(8, 8, 7, 512, 1), {1, 1, false}},
        {load(2, 2, 1, 512, 4), {1, 1, false}},
        {load(3, 3, 2, 512, 4), spread},
        {load(1, 8, 7, 512, 4), {1, 1, false}},
        {load(8, 8, std::nullopt, 512, 4), {8, 8, false}},
    });
}

// Other programs' threads up to the CPUs the budget leaves them plan as none would.
TEST(ThreadPlan, OtherProgramsThreadsMatterOnlyAboveWhatTheBudgetLeavesThem) {
    for (const auto& [budget, cpus] :
         {std::pair(4, 15), std::pair(15, 15), std::pair(16, 8), std::pair(6, 0)}) {
        const PassLoad base = load(budget, cpus, std::nullopt, 4096, 4);
        const int enough = othersLeavingTheBudget(base);
        PassLoad none = base, at = base, above = base;
        none.others = 0;
        at.others = enough;
        above.others = enough + 1;
        EXPECT_EQ(planThreads(at), planThreads(none)) << budget << " of " << cpus;
        EXPECT_NE(planThreads(above), planThreads(none)) << budget << " of " << cpus;
    }
}

}  // namespace
}  // namespace nimbret
