/*
 * Swaps the flag under the lock, so no two calls interleave.
 */
#include "embedder/VisionState.h"

#include <utility>

namespace nimbret {

bool VisionState::exchange(bool loaded) {
    std::lock_guard lock(mutex_);
    return std::exchange(loaded_, loaded);
}

}  // namespace nimbret
