/*
 * Holds the state that scans and an indexing run share, each method trusting the passed lock as
 * proof that the indexer's mutex is held. The progress changes made here go through setProgress as
 * whole values, so the handler sees them all. A scan keeps the result of startScanPhase and hands
 * it to the later report and end calls, which do nothing when it is false.
 */
#include "NimbretCore/indexing/IndexerState.h"

#include <thread>
#include <utility>

namespace nimbret {

const log::Logger& indexerLogger() {
    static const log::Logger logger("indexer");
    return logger;
}

IndexerState::IndexerState(std::shared_ptr<IndexStore> store, std::shared_ptr<VectorIndex> vectors,
                           MessagesReader messagesReader, IndexerEnvironment environment,
                           SourceSettings settings)
    : store_(std::move(store)),
      vectors_(std::move(vectors)),
      messagesReader_(std::move(messagesReader)),
      environment_(std::move(environment)),
      sources_{std::move(settings), 0} {}

IndexerState::Sources IndexerState::sources() const {
    std::lock_guard lock(sourcesMutex_);
    return sources_;
}

// Takes sourcesMutex_ second, after the indexer's mutex; sources() takes only sourcesMutex_, so
// the two cannot deadlock. Settings and revision change under one lock, so no reader pairs new
// settings with an old revision.
void IndexerState::putInForce(Lock&, const SourceSettings& settings) {
    std::lock_guard lock(sourcesMutex_);
    sources_.settings = settings;
    ++sources_.revision;
}

void IndexerState::setProgress(Lock&, IndexProgress next) {
    progress_ = std::move(next);
    if (onProgress_) onProgress_(progress_);
}

IndexerState::ProgressHandler IndexerState::replaceProgressHandler(Lock&, ProgressHandler handler) {
    return std::exchange(onProgress_, std::move(handler));
}

bool IndexerState::startScanPhase(Lock& lock) {
    if (progress_.phase != IndexProgress::Phase::idle) return false;
    IndexProgress started = progress_;
    started.phase = IndexProgress::Phase::scanning;
    started.scanned = 0;
    setProgress(lock, std::move(started));
    return true;
}

void IndexerState::reportScanCount(Lock& lock, bool ownsPhase, std::int64_t count) {
    if (!ownsPhase || progress_.phase != IndexProgress::Phase::scanning) return;
    IndexProgress next = progress_;
    next.scanned = count;
    setProgress(lock, std::move(next));
}

void IndexerState::endScanPhase(Lock& lock, bool ownsPhase) {
    if (!ownsPhase || progress_.phase != IndexProgress::Phase::scanning) return;
    IndexProgress next = progress_;
    next.phase = IndexProgress::Phase::idle;
    setProgress(lock, std::move(next));
}

void IndexerState::yield(Lock& lock) {
    // Guarded state may change while the lock is open, so callers must read it again afterwards.
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
}

FileScanner IndexerState::makeScanner(Lock&) const {
    return FileScanner(sources_.settings, std::nullopt, environment_.volumes);
}

void IndexerState::removeItems(Lock&, const std::vector<std::int64_t>& itemIDs) {
    std::vector<std::int64_t> units;
    // The store goes first because its answer names the units to drop from the vector index.
    if (!itemIDs.empty()) units = store_->remove(itemIDs);
    vectors_->remove(units);
}

}  // namespace nimbret
