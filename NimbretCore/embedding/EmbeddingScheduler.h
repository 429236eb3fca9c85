#pragma once

#include <cstddef>
#include <exception>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <type_traits>

#include "NimbretCore/embedding/ModelWaits.h"
#include "NimbretCore/records/SearchTrace.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Job.h"
#include "platform/concurrency/JobContext.h"
#include "platform/concurrency/RaisableWork.h"
#include "platform/concurrency/ThreadClass.h"
#include "platform/foundation/UUID.h"

namespace nimbret {

// Gives the embedding model to one request at a time. A waiting interactive request (queries, passages) is
// served before every waiting indexing request (documents, pictures, prepared picture vectors, unloading the
// vision tower); within a priority requests are served in arrival order. There is no ageing.
//
// The model runs each request on a thread of its priority's class (threadClass): indexing work on a
// background thread, whose forward pass (and the library threads it starts) yields the machine to the
// user's programs, and interactive work at the normal priority. While an interactive request waits for an
// indexing turn, that turn is raised (RaisableWork, bound for its operation): the steps of its pass that
// begin meanwhile run at the normal priority, so that the wait isn't one turn at background speed on a busy
// machine.
//
// An actor: `mutex_` guards the bookkeeping only and is never held while a request waits or the model works.
// Safe for concurrent use. Waits honour the calling job's cancellation.
class EmbeddingScheduler {
  public:
    enum class Priority { interactive = 0, indexing = 1 };

    // The class of the threads that run the operations of `priority`: the class of the job priority of such
    // work (jobThreadClass) wherever the request comes from, user-initiated for interactive work, which
    // someone waits for, utility for indexing, which nobody does; so normal for interactive, background for
    // indexing.
    static ThreadClass threadClass(Priority priority);

    // `clock` measures the waits and model times that `run` adds to a bound SearchTrace.
    explicit EmbeddingScheduler(const Clock& clock = systemClock()) : clock_(clock) {}
    EmbeddingScheduler(const EmbeddingScheduler&) = delete;
    EmbeddingScheduler& operator=(const EmbeddingScheduler&) = delete;

    // Blocks until the caller holds the model. Throws CancellationError when the calling job is cancelled
    // before it gets the model: at once when it is cancelled already (nothing is queued), or by leaving the
    // queue when it is cancelled while waiting.
    void acquire(Priority priority);

    // Gives the model up and hands it to the next waiter, or marks it free. Requires: the caller holds it.
    void release();

    // Fails the request `id` with CancellationError and removes it from the queue if it is still waiting;
    // otherwise does nothing. The holder is not disturbed.
    void cancel(const UUID& id);

    // Requests waiting now (not counting the holder).
    std::size_t waitingCount() const;

    // Acquires the model, runs `operation` on a thread of the priority's class (the calling thread when it is
    // of that class, else a child job's that the call waits for), and releases the model on every path. The
    // queue wait and the model time are added to the bound SearchTrace (SearchTrace::current), if any; the
    // queue wait also counts in the bound ModelWaits (ModelWaits::current), if any. A job
    // cancelled once it holds the model gives it back at once; one cancelled while the operation runs lets it
    // finish, discards the result and throws CancellationError (an error of the operation itself wins).
    template <class F>
    std::invoke_result_t<F&> run(Priority priority, F&& operation);

  private:
    struct Waiter {
        UUID id;
        Priority priority;
        std::promise<void> continuation;  // resumed exactly once: granted, or failed with CancellationError
    };

    // Makes `turn` the indexing turn that holds the model, raised at once when an interactive request waits.
    void hold(const std::shared_ptr<RaisableWork>& turn);
    // Whether an interactive request waits. Requires: mutex_ held.
    bool interactiveWaiting() const;

    double millisecondsSince(ContinuousClock::time_point start) const {
        return millisecondsBetween(start, clock_.now());
    }

    const Clock& clock_;
    mutable std::mutex mutex_;
    bool busy_ = false;          // guarded by mutex_: some request holds the model, handovers included
    std::list<Waiter> waiters_;  // guarded by mutex_: arrival order; empty whenever busy_ is false
    // guarded by mutex_: the indexing turn of `run` that holds the model, raised while an interactive
    // request waits; none between turns and while another request holds it
    std::shared_ptr<RaisableWork> turn_;
};

template <class F>
std::invoke_result_t<F&> EmbeddingScheduler::run(Priority priority, F&& operation) {
    auto trace = SearchTrace::current.get();
    auto start = clock_.now();
    try {
        ModelWait wait;
        acquire(priority);
    } catch (...) {
        if (trace) trace->addEmbeddingQueueMilliseconds(millisecondsSince(start));
        throw;
    }
    if (trace) trace->addEmbeddingQueueMilliseconds(millisecondsSince(start));
    if (isCancelled()) {
        release();
        throw CancellationError();
    }
    std::shared_ptr<RaisableWork> turn;
    if (priority == Priority::indexing) {
        turn = std::make_shared<RaisableWork>();
        hold(turn);
    }
    auto binding = RaisableWork::current.bind(turn);
    auto modelStart = clock_.now();
    auto finish = [&] {
        if (trace) trace->addEmbeddingMilliseconds(millisecondsSince(modelStart));
        release();
    };
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        try {
            runInThreadClass(threadClass(priority), operation);
        } catch (...) {
            finish();
            throw;
        }
        finish();
        if (isCancelled()) throw CancellationError();
    } else {
        std::optional<std::invoke_result_t<F&>> result;
        try {
            result.emplace(runInThreadClass(threadClass(priority), operation));
        } catch (...) {
            finish();
            throw;
        }
        finish();
        if (isCancelled()) throw CancellationError();
        return std::move(*result);
    }
}

}  // namespace nimbret
