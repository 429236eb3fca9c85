/*
 * Passes one model from request to request with a busy flag, a list of waiters and a promise for
 * each waiter. acquire takes a free model at once, or queues and blocks until release grants its
 * promise or cancel fails it. Whichever of them removes the waiter under the lock settles the
 * promise, so it is settled once.
 */
#include "NimbretCore/embedding/EmbeddingScheduler.h"

#include <algorithm>
#include <stop_token>

namespace nimbret {

ThreadClass EmbeddingScheduler::threadClass(Priority priority) {
    const JobPriority work =
        priority == Priority::indexing ? JobPriority::utility : JobPriority::userInitiated;
    return jobThreadClass(work, ThreadClass::normal);
}

void EmbeddingScheduler::acquire(Priority priority) {
    checkCancellation();
    UUID id;
    std::future<void> granted;
    {
        std::lock_guard lock(mutex_);
        if (!busy_) {
            busy_ = true;
            return;
        }
        Waiter& waiter = waiters_.emplace_back(Waiter{id, priority, {}});
        granted = waiter.continuation.get_future();
        // Covers a turn already running; hold covers a request queued before the turn was set.
        if (turn_ && priority == Priority::interactive) turn_->raise();
    }
    // Registered only once the waiter is queued and the lock is free: a job cancelled meanwhile runs the
    // callback right here, and it always finds the request unless it has been granted the model already.
    std::stop_callback onCancel(JobContext::current().stopToken, [this, id] { cancel(id); });
    granted.get();
}

void EmbeddingScheduler::release() {
    std::promise<void> next;
    {
        std::lock_guard lock(mutex_);
        turn_.reset();
        if (waiters_.empty()) {
            busy_ = false;
            return;
        }
        // The list is in arrival order, so this finds the oldest interactive request, or else
        // falls back to the oldest indexing one.
        auto chosen = std::find_if(waiters_.begin(), waiters_.end(), [](const Waiter& waiter) {
            return waiter.priority == Priority::interactive;
        });
        if (chosen == waiters_.end()) chosen = waiters_.begin();
        next = std::move(chosen->continuation);
        waiters_.erase(chosen);
        // busy_ stays true: the model passes straight to the chosen request.
    }
    // Done after unlocking, so the woken thread doesn't run into a held mutex.
    next.set_value();
}

void EmbeddingScheduler::cancel(const UUID& id) {
    std::promise<void> cancelled;
    {
        std::lock_guard lock(mutex_);
        auto found = std::find_if(waiters_.begin(), waiters_.end(),
                                  [&](const Waiter& waiter) { return waiter.id == id; });
        // Already granted, so the cancellation has no effect here and acquire returns normally.
        if (found == waiters_.end()) return;
        cancelled = std::move(found->continuation);
        waiters_.erase(found);
        // Checked after the removal: with two interactive requests waiting, cancelling one keeps
        // the turn raised.
        if (turn_ && !interactiveWaiting()) turn_->lower();
    }
    cancelled.set_exception(std::make_exception_ptr(CancellationError()));
}

void EmbeddingScheduler::hold(const std::shared_ptr<RaisableWork>& turn) {
    std::lock_guard lock(mutex_);
    turn_ = turn;
    if (interactiveWaiting()) turn->raise();
}

bool EmbeddingScheduler::interactiveWaiting() const {
    return std::any_of(waiters_.begin(), waiters_.end(),
                       [](const Waiter& waiter) { return waiter.priority == Priority::interactive; });
}

std::size_t EmbeddingScheduler::waitingCount() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

}  // namespace nimbret
