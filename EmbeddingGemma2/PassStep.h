#pragma once

#include <cstdint>
#include <optional>

#include <c10/core/InferenceMode.h>

#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "platform/concurrency/RaisableWork.h"
#include "platform/concurrency/ThreadScheduling.h"

namespace nimbret {

// Runs one step of a forward pass (one of its layers) through runStep: on the pass's own thread, or, while
// the background work the pass belongs to is raised (someone waits for it), on a thread of the normal class.
// A thread that takes a step over is set up as the pass set up its own: inference mode, and the OpenMP team
// of ComputeThreads::apply for `tokens` (the whole budget when absent).
template <class Step>
void passStep(std::optional<std::int64_t> tokens, Step&& step) {
    const ThreadClass passClass = currentThreadClass();
    runStep([&] {
        if (currentThreadClass() != passClass) {
            if (tokens) {
                ComputeThreads::apply(*tokens);
            } else {
                ComputeThreads::apply();
            }
        }
        c10::InferenceMode inference;
        step();
    });
}

}  // namespace nimbret
