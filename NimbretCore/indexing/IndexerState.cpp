#include "NimbretCore/indexing/IndexerState.h"

#include <thread>

namespace nimbret {

const log::Logger& indexerLogger() {
    static const log::Logger logger("indexer");
    return logger;
}

IndexerState::IndexerState(std::shared_ptr<IndexStore> store, std::shared_ptr<VectorIndex> vectors,
                           MessagesReader messagesReader, IndexerEnvironment environment,
                           SourceSettings settings)
    : store(std::move(store)),
      vectors(std::move(vectors)),
      messagesReader(std::move(messagesReader)),
      environment(std::move(environment)),
      settings(std::move(settings)) {}

void IndexerState::setProgress(Lock&, IndexProgress next) {
    progress = std::move(next);
    if (onProgress) onProgress(progress);
}

bool IndexerState::startScanPhase(Lock& lock) {
    if (progress.phase != IndexProgress::Phase::idle) return false;
    IndexProgress started = progress;
    started.phase = IndexProgress::Phase::scanning;
    started.scanned = 0;
    setProgress(lock, std::move(started));
    return true;
}

void IndexerState::reportScanCount(Lock& lock, bool ownsPhase, std::int64_t count) {
    if (!ownsPhase || progress.phase != IndexProgress::Phase::scanning) return;
    IndexProgress next = progress;
    next.scanned = count;
    setProgress(lock, std::move(next));
}

void IndexerState::endScanPhase(Lock& lock, bool ownsPhase) {
    if (!ownsPhase || progress.phase != IndexProgress::Phase::scanning) return;
    IndexProgress next = progress;
    next.phase = IndexProgress::Phase::idle;
    setProgress(lock, std::move(next));
}

void IndexerState::yield(Lock& lock) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
}

FileScanner IndexerState::makeScanner(Lock&) const {
    return FileScanner(settings, std::nullopt, environment.volumes);
}

void IndexerState::removeItems(Lock&, const std::vector<std::int64_t>& itemIDs) {
    std::vector<std::int64_t> units;
    if (!itemIDs.empty()) units = store->remove(itemIDs);
    vectors->remove(units);
}

}  // namespace nimbret
