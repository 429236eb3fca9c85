/*
 * Holds a single embedding under a mutex. A lookup returns a copy made under the lock, so a later
 * replace cannot touch it; alternating between two pictures misses each time.
 */
#include "NimbretCore/recall/PictureCache.h"

#include <utility>

namespace nimbret {

std::optional<std::vector<float>> PictureCache::vector(const std::string& path,
                                                       const std::optional<Date>& modified) const {
    std::lock_guard lock(mutex_);
    if (!entry_ || entry_->path != path || entry_->modified != modified) return std::nullopt;
    return entry_->vector;
}

void PictureCache::replace(Entry entry) {
    std::lock_guard lock(mutex_);
    entry_ = std::move(entry);
}

}  // namespace nimbret
