#pragma once

// Jobs that one owner starts and must stop before what they use goes away.
//
//     JobGroup jobs;
//     jobs.spawn([this] { loop(); });         // a job of the group
//     jobs.adopt(scanStartedElsewhere);       // a job started by someone else, stopped with the group
//     bool allEnded = jobs.close(5s);         // no new jobs; cancel all; wait up to 5 s
//
// Cancellation stays cooperative (Job.h): close() waits only for as long as it is told, and a job that
// ignores its cancellation may outlive that wait. Owners whose jobs touch them therefore let the jobs keep
// them alive (a shared_ptr in the body) and close the group before they let go of their own reference.

#include <chrono>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Job.h"

namespace nimbret {

// Safe for concurrent use; a job of the group may spawn into it.
class JobGroup {
  public:
    JobGroup() = default;
    JobGroup(const JobGroup&) = delete;
    JobGroup& operator=(const JobGroup&) = delete;

    // Starts `body` as a job of the group (see nimbret::spawn) and returns its handle. Once the group is
    // closed, the job still starts but throws CancellationError without running `body`.
    template <class F>
    auto spawn(F&& body, JobOptions options = {}) {
        using T = std::invoke_result_t<std::decay_t<F>&>;
        std::lock_guard lock(mutex_);
        if (closed_) return nimbret::spawn([]() -> T { throw CancellationError(); }, options);
        Job<T> job = nimbret::spawn(std::forward<F>(body), options);
        track(job);
        return job;
    }

    // Makes a job started elsewhere a member: close() cancels and waits for it. Once the group is closed, the
    // job is cancelled at once instead.
    template <class T>
    void adopt(const Job<T>& job) {
        std::lock_guard lock(mutex_);
        if (closed_) {
            job.cancel();
            return;
        }
        track(job);
    }

    // Refuses new jobs from now on, cancels every member that is still running and waits until all have
    // ended or `timeout` has passed. Returns true when every member has ended. May be called again (it then
    // waits again for the members still running).
    bool close(std::chrono::steady_clock::duration timeout);

    bool isClosed() const;

  private:
    struct Member {
        virtual ~Member() = default;
        virtual void cancel() const = 0;
        virtual bool waitUntil(std::chrono::steady_clock::time_point deadline) const = 0;
        virtual bool isFinished() const = 0;
    };
    template <class T>
    struct Held final : Member {
        explicit Held(Job<T> job) : job(std::move(job)) {}
        void cancel() const override { job.cancel(); }
        bool waitUntil(std::chrono::steady_clock::time_point deadline) const override {
            return job.waitUntil(deadline);
        }
        bool isFinished() const override { return job.isFinished(); }
        Job<T> job;
    };

    // REQUIRES: mutex_ held. Forgets the members that have ended, so a long-lived group stays small.
    template <class T>
    void track(const Job<T>& job) {
        std::erase_if(members_,
                      [](const std::shared_ptr<const Member>& member) { return member->isFinished(); });
        members_.push_back(std::make_shared<const Held<T>>(job));
    }

    mutable std::mutex mutex_;
    bool closed_ = false;                                 // guarded by mutex_
    std::vector<std::shared_ptr<const Member>> members_;  // guarded by mutex_
};

}  // namespace nimbret
