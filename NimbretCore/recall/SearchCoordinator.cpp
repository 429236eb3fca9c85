#include "NimbretCore/recall/SearchCoordinator.h"

#include <utility>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/JobContext.h"

namespace nimbret {

RecallResponse SearchCoordinator::run(const SearchToken& token, Operation operation) {
    Job<RecallResponse> job;
    {
        // The test and the store happen under one hold of the lock, so two requests with the same token can
        // never both run.
        std::lock_guard lock(mutex_);
        auto found = sessions_.find(token.session);
        if (found != sessions_.end()) {
            if (found->second.revision >= token.revision) throw CancellationError();
            if (found->second.task) found->second.task.cancel();
        }
        job = spawn(
            [operation = std::move(operation)] {
                checkCancellation();
                RecallResponse response = operation();
                // A search overtaken while it ran gives no result, even one that missed its own checks.
                checkCancellation();
                return response;
            },
            JobOptions{.priority = JobPriority::userInitiated});
        sessions_.insert_or_assign(token.session, Session{token.revision, job});
    }

    RecallResponse response;
    try {
        response = job.value();
    } catch (...) {
        std::lock_guard lock(mutex_);
        finish(token);
        throw;
    }
    std::lock_guard lock(mutex_);
    // A newer revision or a cancel may have replaced the entry after the job's last check.
    const bool current = sessions_.at(token.session).revision == token.revision;
    finish(token);
    if (!current) throw CancellationError();
    return response;
}

void SearchCoordinator::cancel(const SearchToken& token) {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(token.session);
    if (found != sessions_.end()) {
        if (found->second.revision > token.revision) return;
        if (found->second.task) found->second.task.cancel();
    }
    sessions_.insert_or_assign(token.session, Session{token.revision, {}});
}

std::optional<SearchCoordinator::Session> SearchCoordinator::session(const UUID& id) const {
    std::lock_guard lock(mutex_);
    auto found = sessions_.find(id);
    if (found == sessions_.end()) return std::nullopt;
    return found->second;
}

void SearchCoordinator::finish(const SearchToken& token) {
    auto found = sessions_.find(token.session);
    if (found != sessions_.end() && found->second.revision == token.revision) found->second.task = {};
}

}  // namespace nimbret
