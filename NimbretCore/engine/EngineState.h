#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/engine/FileWatcher.h"
#include "NimbretCore/records/ItemKind.h"
#include "platform/concurrency/Job.h"
#include "platform/foundation/Date.h"

namespace nimbret {

// The engine's record of its background work, so that concurrent jobs agree on what runs and a "status"
// call can report it: readiness, the single-flight marks of indexing runs and full scans, the last failures
// of scans, of watcher checks and of indexing, and the current file watcher with the folders it covers. It
// persists nothing.
//
// Every operation is short, holds the state's one lock for its bookkeeping only and is safe to call from any
// thread; the reads of a "status" call are separate visits that need not see one moment.
class EngineState {
  public:
    // `now` gives the time a full scan ends (a seam for tests).
    explicit EngineState(std::function<Date()> now = Date::now);
    // Waits for a full scan still running, whose last step writes to the state.
    ~EngineState();
    EngineState(const EngineState&) = delete;
    EngineState& operator=(const EngineState&) = delete;

    // The user-facing sentences the engine records.
    // "Couldn’t scan " + the source's display name ("files", "Apple Notes", "Messages") + ". Other sources
    // remain available. Use Scan now in Sources to retry."
    static std::string scanFailure(ItemSource source);
    // "Indexing stopped: " + `description`.
    static std::string indexingFailure(std::string_view description);
    // "Couldn’t check changed files. Use Scan now in Sources to retry."
    static std::string changedFilesFailure();

    void markReady();
    bool ready() const;

    // Single flight of indexing runs: sets the mark and returns true when it was clear; otherwise returns
    // false and changes nothing.
    bool beginIndexing();
    void endIndexing();
    bool indexing() const;

    // Each records its sentence, or clears it when given none.
    void setIndexingError(std::optional<std::string> error);
    void setScanError(std::optional<std::string> error, ItemSource source);
    void setWatcherError(std::optional<std::string> error);

    // The one sentence to report: the first recorded of the scan errors of file, notes and messages, the
    // watcher error and the indexing error; none when none is recorded.
    std::optional<std::string> error() const;

    // Single flight of full scans: the running full scan's job, or, when none runs, a new job at medium
    // priority on background threads that runs `work` (which reports its own failures and should not throw)
    // and then clears the mark and records the time it ended, whatever the sources' scans reported (and even
    // if `work` threw).
    //
    // With `again`, a scan that runs already runs its work once more before it ends, so that the job ends
    // only after a pass that started after this call: what the running pass recorded before may be gone.
    Job<void> startScan(std::function<void()> work, bool again = false);
    // Whether a full scan started by startScan is running.
    bool isScanning() const;
    // When the last full scan ended; none before the first has.
    std::optional<Date> lastScanCompletedAt() const;

    // Installs `watcher`, built from the settings of `revision`, with the folders it covers, unless a
    // watcher of a newer revision is installed already (an equal revision replaces it). The watcher that
    // leaves (the previous one, or the offered one when it is refused) is destroyed before this returns,
    // outside the lock, so its stream has stopped. A watcher that is not running covers no folders.
    void setWatcher(std::unique_ptr<FileWatcher> watcher, std::vector<std::string> folders,
                    std::int64_t revision);
    // The folders the current watcher covers; empty when none runs.
    std::vector<std::string> watchedFolders() const;
    // The settings revision of the current watcher; -1 before the first.
    std::int64_t watcherRevision() const;

  private:
    const std::function<Date()> now_;
    mutable std::mutex mutex_;
    bool ready_ = false;                            // guarded by mutex_
    bool indexing_ = false;                         // guarded by mutex_
    std::optional<std::string> indexingError_;      // guarded by mutex_
    std::map<ItemSource, std::string> scanErrors_;  // guarded by mutex_
    std::optional<std::string> watcherError_;       // guarded by mutex_
    std::optional<Job<void>> scan_;                 // guarded by mutex_: present while a full scan runs
    bool scanAgain_ = false;                        // guarded by mutex_: the running scan passes once more
    std::optional<Date> lastScanCompletedAt_;       // guarded by mutex_
    std::unique_ptr<FileWatcher> watcher_;          // guarded by mutex_
    std::vector<std::string> watchedFolders_;       // guarded by mutex_
    std::int64_t watcherRevision_ = -1;             // guarded by mutex_; never decreases
};

}  // namespace nimbret
