#pragma once

#include <c10/core/InferenceMode.h>

#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "platform/concurrency/RaisableWork.h"
#include "platform/concurrency/ThreadScheduling.h"

namespace nimbret {

// Runs one step of a forward pass (one of its layers) through runStep: on the pass's own thread, or, while
// the background work the pass belongs to is raised (someone waits for it), on a thread of the normal class.
// A thread that takes a step over is set up as the pass set up its own: inference mode, and the pass's
// OpenMP team.
template <class Step>
void passStep(Step&& step) {
    const ThreadClass passClass = currentThreadClass();
    const int team = ComputeThreads::currentTeam();
    runStep([&] {
        if (currentThreadClass() != passClass) ComputeThreads::join(team);
        c10::InferenceMode inference;
        step();
    });
}

}  // namespace nimbret
