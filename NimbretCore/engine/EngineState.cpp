/*
 * Keeps the engine's changing state (readiness, the indexing mark, the running scan, failures and
 * the file watcher) behind one mutex, so that requests and background jobs can use it from
 * different threads. Getters return copies taken under the lock. At most one indexing run and one
 * full scan are admitted at a time; a second scan request receives the running scan's handle.
 * Waiting for a job and destroying a watcher happen outside the lock, because both may need code
 * that takes it.
 */
#include "NimbretCore/engine/EngineState.h"

#include <utility>

namespace nimbret {

namespace {

std::string_view displayName(ItemSource source) {
    switch (source) {
        case ItemSource::file:
            return "files";
        case ItemSource::notes:
            return "Apple Notes";
        case ItemSource::messages:
            return "Messages";
    }
    return {};
}

}  // namespace

EngineState::EngineState(std::function<Date()> now) : now_(std::move(now)) {}

// The scan job uses this object through a plain pointer, so it must end first. The handle is
// copied under the lock but waited on after its release: the job's last step takes the same lock,
// and waiting while holding it would deadlock.
EngineState::~EngineState() {
    std::optional<Job<void>> scan;
    {
        std::lock_guard lock(mutex_);
        scan = scan_;
    }
    if (scan) scan->wait();
}

std::string EngineState::scanFailure(ItemSource source) {
    return "Couldn\u2019t scan " + std::string(displayName(source)) +
           ". Other sources remain available. Use Scan now in Sources to retry.";
}

std::string EngineState::indexingFailure(std::string_view description) {
    return "Indexing stopped: " + std::string(description);
}

std::string EngineState::changedFilesFailure() {
    return "Couldn\u2019t check changed files. Use Scan now in Sources to retry.";
}

void EngineState::markReady() {
    std::lock_guard lock(mutex_);
    ready_ = true;
}

bool EngineState::ready() const {
    std::lock_guard lock(mutex_);
    return ready_;
}

bool EngineState::beginIndexing() {
    std::lock_guard lock(mutex_);
    // Test and set in one step: the first caller gets true, and others get false until endIndexing
    // clears the mark.
    return !std::exchange(indexing_, true);
}

void EngineState::endIndexing() {
    std::lock_guard lock(mutex_);
    indexing_ = false;
}

bool EngineState::indexing() const {
    std::lock_guard lock(mutex_);
    return indexing_;
}

void EngineState::setIndexingError(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    indexingError_ = std::move(error);
}

void EngineState::setScanError(std::optional<std::string> error, ItemSource source) {
    std::lock_guard lock(mutex_);
    if (error) {
        scanErrors_[source] = std::move(*error);
    } else {
        // Clears this source's failure only, so a good scan of files does not hide a failed scan
        // of Notes.
        scanErrors_.erase(source);
    }
}

void EngineState::setWatcherError(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    watcherError_ = std::move(error);
}

std::optional<std::string> EngineState::error() const {
    std::lock_guard lock(mutex_);
    // One text is reported at a time, by fixed precedence: scan failures in this order, then the
    // watcher, then indexing. If Notes and indexing have both failed, the Notes text shows until
    // it is cleared.
    for (auto source : {ItemSource::file, ItemSource::notes, ItemSource::messages}) {
        if (auto found = scanErrors_.find(source); found != scanErrors_.end()) return found->second;
    }
    if (watcherError_) return watcherError_;
    return indexingError_;
}

Job<void> EngineState::startScan(std::function<void()> work, bool again) {
    std::lock_guard lock(mutex_);
    if (scan_) {
        // Once asked for, another pass stays asked for; a later caller that merely joins cannot
        // withdraw it.
        scanAgain_ = scanAgain_ || again;
        return *scan_;
    }
    // The job's closing writes take the lock, so they wait until its handle is stored below.
    scan_ = spawn(
        [this, work = std::move(work)] {
            // Whether to pass again is decided under the lock that a request to pass again takes, so no
            // request falls between the last pass and the end of the scan.
            struct Finish {
                EngineState& state;
                // Runs when the work throws too, so a failed scan cannot leave its handle behind
                // and block later ones. The completion time is then set as well.
                ~Finish() {
                    std::lock_guard lock(state.mutex_);
                    state.scan_.reset();
                    state.scanAgain_ = false;
                    state.lastScanCompletedAt_ = state.now_();
                }
                bool again() {
                    std::lock_guard lock(state.mutex_);
                    return std::exchange(state.scanAgain_, false);
                }
            } finish{*this};
            do {
                // Taking the request also clears it: one made during pass 1 leads to pass 2, and
                // with no new request the scan ends there. Several requests during one pass cost a
                // single extra pass.
                work();
            } while (finish.again());
        },
        JobOptions{.priority = JobPriority::medium});
    return *scan_;
}

bool EngineState::isScanning() const {
    std::lock_guard lock(mutex_);
    return scan_.has_value();
}

std::optional<Date> EngineState::lastScanCompletedAt() const {
    std::lock_guard lock(mutex_);
    return lastScanCompletedAt_;
}

void EngineState::setWatcher(std::unique_ptr<FileWatcher> watcher, std::vector<std::string> folders,
                             std::int64_t revision) {
    // Destroyed after the lock is released: stopping a watcher waits for its delivery in progress, whose
    // handler may reach this state.
    std::unique_ptr<FileWatcher> leaving;
    std::lock_guard lock(mutex_);
    // Watchers can be offered out of order. With revision 5 in place, one built for revision 4 is
    // dropped, while another for 5 replaces the current one.
    if (revision < watcherRevision_) {
        leaving = std::move(watcher);
        return;
    }
    watcherRevision_ = revision;
    // Read before the exchange below, which moves the watcher out of this pointer. A watcher that
    // is not running is kept, but no folders are reported as watched.
    const bool running = watcher && watcher->isRunning();
    leaving = std::exchange(watcher_, std::move(watcher));
    watchedFolders_ = running ? std::move(folders) : std::vector<std::string>{};
}

std::vector<std::string> EngineState::watchedFolders() const {
    std::lock_guard lock(mutex_);
    return watchedFolders_;
}

std::int64_t EngineState::watcherRevision() const {
    std::lock_guard lock(mutex_);
    return watcherRevision_;
}

}  // namespace nimbret
