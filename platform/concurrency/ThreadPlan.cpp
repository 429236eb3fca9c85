/*
 * Plans one forward pass by arithmetic alone: the threads other programs leave free decide between
 * one pass per text and one team, which the token count can shrink further.
 */
#include "platform/concurrency/ThreadPlan.h"

#include <algorithm>

namespace nimbret {

namespace {

int usableCPUs(const PassLoad& load) {
    return load.cpus > 0 ? load.cpus : load.budget;
}

int freeThreads(const PassLoad& load) {
    if (load.budget <= 1 || !load.others) return std::max(load.budget, 1);
    return std::clamp(std::min(load.budget, usableCPUs(load) - *load.others), 1, load.budget);
}

int threadsForTokens(std::int64_t tokens, int budget) {
    // Rounds up, so 9 tokens give (9 + 3) / 4 = 3 threads.
    const std::int64_t wanted = (std::max<std::int64_t>(tokens, 1) + kTokensPerThread - 1) / kTokensPerThread;
    return static_cast<int>(std::clamp<std::int64_t>(wanted, 1, budget));
}

}  // namespace

ThreadPlan planThreads(const PassLoad& load) {
    const int budget = std::max(load.budget, 1);
    const int free = freeThreads(load);
    // With a budget of 8, 3 free threads split the batch (6 < 8), but 4 keep it on one team.
    if (load.texts > 1 && budget > 1 && 2 * free < budget) return {1, 1, true};
    const int team = load.tokens ? std::min(threadsForTokens(*load.tokens, budget), free) : free;
    return {team, free, false};
}

int othersLeavingTheBudget(const PassLoad& load) {
    return std::max(usableCPUs(load) - load.budget, 0);
}

}  // namespace nimbret
