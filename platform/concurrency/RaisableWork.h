#pragma once

// Background work that someone has come to wait for, and the steps it runs in.
//
//     auto work = std::make_shared<RaisableWork>();
//     auto binding = RaisableWork::current.bind(work);   // around the background work
//     work->raise();                                      // elsewhere, while someone waits for it
//     for (auto& layer : layers) runStep([&] { layer.forward(); });   // inside the work
//
// A background thread can't be raised itself: an unprivileged thread may not lower its nice value, nor leave
// SCHED_IDLE unless its RLIMIT_NICE allows the nice value it has (by default it allows none). So raised work
// moves instead: each of its steps that begins while it is raised runs on a thread of the normal class, and
// the background thread waits for it. Work is raised for as long as its owner says, and steps that begin
// after it is lowered run on the background thread again.

#include <atomic>
#include <memory>
#include <utility>

#include "platform/concurrency/Job.h"
#include "platform/concurrency/JobContext.h"
#include "platform/concurrency/ThreadClass.h"
#include "platform/concurrency/ThreadScheduling.h"

namespace nimbret {

// Whether a piece of background work is wanted at the normal priority now. Safe for concurrent use.
class RaisableWork {
  public:
    void raise() { raised_.store(true, std::memory_order_relaxed); }
    void lower() { raised_.store(false, std::memory_order_relaxed); }
    bool isRaised() const { return raised_.load(std::memory_order_relaxed); }

    // The work the current job runs; none by default.
    static const TaskLocal<std::shared_ptr<const RaisableWork>> current;

  private:
    std::atomic<bool> raised_{false};
};

// Runs `step` and returns its result or rethrows its error: on the calling thread, unless that thread is of
// the background class and the current job's work (RaisableWork::current) is raised; then on a thread of the
// normal class, in a child job (with the caller's priority, task-local values and cancellation) that the
// call waits for. A step should be a short part of the work, so that raising it takes effect soon.
template <class Step>
auto runStep(Step&& step) {
    const auto work = RaisableWork::current.get();
    if (!work || !work->isRaised() || currentThreadClass() != ThreadClass::background) return step();
    return runInThreadClass(ThreadClass::normal, std::forward<Step>(step));
}

}  // namespace nimbret
