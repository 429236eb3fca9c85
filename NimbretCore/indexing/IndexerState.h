#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "NimbretCore/indexing/FileScanner.h"
#include "NimbretCore/indexing/IndexProgress.h"
#include "NimbretCore/indexing/MessagesReader.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "NimbretCore/store/IndexStore.h"
#include "NimbretCore/store/VectorIndex.h"
#include "platform/concurrency/Clock.h"
#include "platform/files/RemovableVolumes.h"
#include "platform/foundation/URL.h"
#include "platform/log/Log.h"
#include "platform/system/SystemConditions.h"

namespace nimbret {

// The logger of the "indexer" category: file scan passes, indexing runs, and the engine's lines about failed
// scans and runs.
const log::Logger& indexerLogger();

// Where an indexer finds what the machine decides rather than the settings. Tests point it elsewhere.
struct IndexerEnvironment {
    // Where removable disks are mounted: a root left as an empty mount point counts as a vanished volume.
    files::RemovableVolumes volumes{};
    // The Notes store; NotesReader::databaseURL() when absent.
    std::optional<URL> notesStore{};
    // The continuous clock of indexing runs: their pauses, time limits and durations. Must outlive the
    // indexer.
    const Clock* clock = &systemClock();
    // Low Power Mode and the thermal state, under which indexing runs pause. Must outlive the indexer.
    const SystemConditions* conditions = &SystemConditions::current();
};

// What the source scans of an indexer and its indexing run share: the stores they write, the reader of the
// chat database, the machine's environment and, behind the one mutex that is the indexer's isolation, the
// settings in force, their revisions and the progress.
//
// REQUIRES (for every member taking a Lock): `lock` holds the mutex (acquire); a member that suspends lets go
// of it and takes it again before it returns or throws. A reference it returns is read only while the lock
// stays held.
class IndexerState {
  public:
    using Lock = std::unique_lock<std::mutex>;
    // Receives each new progress value, synchronously, while the indexer's lock is held: it must not block
    // and must not call back into the indexer. Safe for concurrent use.
    using ProgressHandler = std::function<void(const IndexProgress&)>;
    // The settings in force with their revision, the number of times they were put in force since the start.
    struct Sources {
        SourceSettings settings;
        std::int64_t revision = 0;
    };

    IndexerState(std::shared_ptr<IndexStore> store, std::shared_ptr<VectorIndex> vectors,
                 MessagesReader messagesReader, IndexerEnvironment environment, SourceSettings settings);

    // Takes the indexer's mutex.
    Lock acquire() const { return Lock(mutex_); }

    const std::shared_ptr<IndexStore>& store() const { return store_; }
    const std::shared_ptr<VectorIndex>& vectors() const { return vectors_; }
    const MessagesReader& messagesReader() const { return messagesReader_; }
    const IndexerEnvironment& environment() const { return environment_; }

    // The settings in force and their revision, read together under a lock of their own, so that readers
    // outside the indexer's work never wait for it.
    Sources sources() const;
    const SourceSettings& settings(Lock&) const { return sources_.settings; }
    std::int64_t settingsRevision(Lock&) const { return sources_.revision; }
    // Puts `settings` in force and raises the settings revision.
    void putInForce(Lock& lock, const SourceSettings& settings);

    // The number of times the message content changed under the indexer's work.
    std::int64_t messagesRevision(Lock&) const { return messagesRevision_; }
    void raiseMessagesRevision(Lock&) { ++messagesRevision_; }

    const IndexProgress& progress(Lock&) const { return progress_; }
    // Sets the progress and hands a copy to the handler.
    void setProgress(Lock& lock, IndexProgress next);
    // Puts `handler` in the place of the progress handler, which it returns.
    ProgressHandler replaceProgressHandler(Lock&, ProgressHandler handler);
    // A scan's hold on the progress phase: a scan that finds the phase idle moves it to scanning with no
    // count (and owns it); it reports counts and moves it back to idle only while it owns it and the phase
    // is still scanning (an indexing run may take the phase over meanwhile).
    bool startScanPhase(Lock& lock);
    void reportScanCount(Lock& lock, bool ownsPhase, std::int64_t count);
    void endScanPhase(Lock& lock, bool ownsPhase);
    // Lets other work waiting for the indexer run.
    static void yield(Lock& lock);
    FileScanner makeScanner(Lock& lock) const;
    // Removes the items from the store and their units from the vector index.
    void removeItems(Lock& lock, const std::vector<std::int64_t>& itemIDs);

  private:
    const std::shared_ptr<IndexStore> store_;
    const std::shared_ptr<VectorIndex> vectors_;
    const MessagesReader messagesReader_;
    const IndexerEnvironment environment_;

    mutable std::mutex mutex_;
    // Written holding both mutexes, read under either.
    mutable std::mutex sourcesMutex_;
    Sources sources_;
    std::int64_t messagesRevision_ = 0;  // guarded by mutex_
    IndexProgress progress_;             // guarded by mutex_
    ProgressHandler onProgress_;         // guarded by mutex_
};

}  // namespace nimbret
