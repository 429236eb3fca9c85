/*
 * Measures overlapping waits as one stretch, by counting those that are open.
 */
#include "NimbretCore/embedding/ModelWaits.h"

namespace nimbret {

const TaskLocal<std::shared_ptr<ModelWaits>> ModelWaits::current;

void ModelWaits::begin() {
    std::lock_guard lock(mutex_);
    if (open_++ == 0) openedAt_ = clock_.now();
}

void ModelWaits::end() {
    std::lock_guard lock(mutex_);
    // Waits from 0 to 5 and 3 to 8 seconds add 8, at the second end().
    if (--open_ == 0) closed_ += clock_.now() - openedAt_;
}

ContinuousClock::duration ModelWaits::waited() const {
    std::lock_guard lock(mutex_);
    return open_ == 0 ? closed_ : closed_ + (clock_.now() - openedAt_);
}

}  // namespace nimbret
