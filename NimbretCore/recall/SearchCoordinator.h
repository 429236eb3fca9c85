#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "NimbretCore/recall/RecallResponse.h"
#include "NimbretCore/recall/SearchToken.h"
#include "platform/concurrency/Job.h"
#include "platform/foundation/UUID.h"

namespace nimbret {

// Runs the typed searches of search sessions so that only the newest revision of a session runs to its end.
// A session is the run of requests of one search field; each request's token names the session and counts
// upward. The coordinator knows nothing of searching: it runs the operation it is handed.
//
// An actor: `mutex_` guards the session table and is held only for the bookkeeping before and after a
// search, never while one runs, so a long search never holds up `cancel` or a newer `run`. Safe for
// concurrent use.
class SearchCoordinator {
  public:
    // The search of one request; runs in a job of its own and may throw.
    using Operation = std::function<RecallResponse()>;

    // What the coordinator knows of one session.
    struct Session {
        // The newest revision that was started or cancelled; never decreases.
        std::uint64_t revision = 0;
        // The job of that revision while it runs; empty once it has ended, or when a cancel made the entry.
        Job<RecallResponse> task{};
    };

    SearchCoordinator() = default;
    SearchCoordinator(const SearchCoordinator&) = delete;
    SearchCoordinator& operator=(const SearchCoordinator&) = delete;

    // Runs `operation` for the request `token` and blocks until it has ended.
    // - A revision not greater than the newest the session has seen (started or cancelled) is refused at
    //   once with CancellationError; nothing runs and the table is unchanged.
    // - Otherwise the session's running search is cancelled (not awaited), and `operation` runs in a new job
    //   at user-initiated priority that sees the caller's task-local values; the job fails with
    //   CancellationError when it is cancelled before the operation starts or by the time it ends.
    // Returns the operation's response, or rethrows its error. A search that a newer revision or a cancel of
    // this or a later revision overtook while it ran fails with CancellationError instead of giving its
    // response.
    RecallResponse run(const SearchToken& token, Operation operation);

    // Stops the session's search up to `token`'s revision: when the session has seen no greater revision,
    // its running search is cancelled (not awaited) and every later `run` of a revision up to this one is
    // refused; a session never seen is recorded at this revision. Does nothing when the session has seen a
    // greater revision. Never fails.
    void cancel(const SearchToken& token);

    // A copy of the session's entry, or nothing for a session never seen.
    std::optional<Session> session(const UUID& id) const;

  private:
    // Releases the job handle of the session's entry when the entry still holds `token`'s revision.
    // Requires: mutex_ held.
    void finish(const SearchToken& token);

    mutable std::mutex mutex_;
    std::unordered_map<UUID, Session> sessions_;  // guarded by mutex_: one entry per session ever seen
};

}  // namespace nimbret
