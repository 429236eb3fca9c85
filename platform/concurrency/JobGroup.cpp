#include "platform/concurrency/JobGroup.h"

namespace nimbret {

bool JobGroup::close(std::chrono::steady_clock::duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<std::shared_ptr<const Member>> members;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        members = members_;
    }
    // Every member is asked first, so they stop side by side, and the waits share one deadline.
    for (const auto& member : members) member->cancel();
    bool allEnded = true;
    for (const auto& member : members) {
        if (!member->waitUntil(deadline)) allEnded = false;
    }
    return allEnded;
}

bool JobGroup::isClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

}  // namespace nimbret
