#pragma once

#include <cstddef>
#include <memory>
#include <mutex>

#include "platform/concurrency/Clock.h"
#include "platform/concurrency/JobContext.h"

namespace nimbret {

// The time a piece of work has spent waiting for the embedding model, behind other requests: the time limit
// of indexing work binds one for the work, and the scheduler counts each wait of the work's requests in it,
// so that the limit counts what the work itself takes and not how busy the model is.
//
//     auto waits = std::make_shared<ModelWaits>(clock);
//     auto binding = ModelWaits::current.bind(waits);   // the scheduler's waits in here count in `waits`
//
// Safe for concurrent use; waits that overlap count once.
class ModelWaits {
  public:
    explicit ModelWaits(const Clock& clock) : clock_(clock) {}

    // A wait begins and ends, now on the clock.
    void begin();
    void end();
    // The time waited so far, a wait still going on included.
    ContinuousClock::duration waited() const;

    // The waits of the current job's work; none outside a time limit.
    static const TaskLocal<std::shared_ptr<ModelWaits>> current;

  private:
    const Clock& clock_;
    mutable std::mutex mutex_;
    std::size_t open_ = 0;                  // guarded by mutex_: waits going on
    ContinuousClock::time_point openedAt_;  // guarded by mutex_: when open_ last rose from 0
    ContinuousClock::duration closed_{};    // guarded by mutex_: the time of the waits that have ended
};

// Counts the scope as a wait in the current job's ModelWaits, if it has one.
class ModelWait {
  public:
    ModelWait() : waits_(ModelWaits::current.get()) {
        if (waits_) waits_->begin();
    }
    ~ModelWait() {
        if (waits_) waits_->end();
    }
    ModelWait(const ModelWait&) = delete;
    ModelWait& operator=(const ModelWait&) = delete;

  private:
    std::shared_ptr<ModelWaits> waits_;
};

}  // namespace nimbret
