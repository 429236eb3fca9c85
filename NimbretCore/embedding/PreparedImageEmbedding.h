#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace nimbret {

// A picture whose vector is computed later: the work that needs no model is done when it is made, and only
// the model work runs when `vector()` is called. It owns what it needs, so it may outlive the call that made
// it and be run on another job.
struct PreparedImageEmbedding {
    std::function<std::vector<float>()> operation;

    // Runs `operation` and returns its vector, or throws what it throws. Nothing is cached: every call runs
    // the operation again. Honours the calling job's cancellation as the operation does.
    std::vector<float> vector() const { return operation(); }
};

}  // namespace nimbret
