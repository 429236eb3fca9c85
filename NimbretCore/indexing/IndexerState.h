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
// REQUIRES (for every member taking a Lock): `lock` holds mutex; a member that suspends lets go of it and
// takes it again before it returns or throws.
struct IndexerState {
    using Lock = std::unique_lock<std::mutex>;
    // Receives each new progress value, synchronously, while the indexer's lock is held: it must not block
    // and must not call back into the indexer. Safe for concurrent use.
    using ProgressHandler = std::function<void(const IndexProgress&)>;

    IndexerState(std::shared_ptr<IndexStore> store, std::shared_ptr<VectorIndex> vectors,
                 MessagesReader messagesReader, IndexerEnvironment environment, SourceSettings settings);

    const std::shared_ptr<IndexStore> store;
    const std::shared_ptr<VectorIndex> vectors;
    const MessagesReader messagesReader;
    const IndexerEnvironment environment;

    mutable std::mutex mutex;
    SourceSettings settings;            // guarded by mutex
    std::int64_t settingsRevision = 0;  // guarded by mutex
    std::int64_t messagesRevision = 0;  // guarded by mutex
    IndexProgress progress;             // guarded by mutex
    ProgressHandler onProgress;         // guarded by mutex

    // Sets the progress and hands a copy to the handler.
    void setProgress(Lock& lock, IndexProgress next);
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
};

}  // namespace nimbret
