// The engine's background work: the loop of passes, full scans, the scan of one source, single-flight
// indexing runs, the file watcher and the rescans its batches ask for.

#include <exception>
#include <string>
#include <vector>

#include "NimbretCore/engine/Engine.h"
#include "NimbretCore/indexing/FileScanner.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/JobContext.h"
#include "platform/log/Log.h"

namespace nimbret {

namespace {

// Full scans of Messages and scans of Notes come every this many passes, full scans of all sources every
// `fullScanPasses` (six hours at a minute a pass).
constexpr std::int64_t slowSourcePasses = 10;
constexpr std::int64_t fullScanPasses = 360;

}  // namespace

void Engine::start() {
    auto self = shared_from_this();
    spawnDetached([self] { self->runLoop(); });
}

void Engine::runLoop() {
    startWatcher();
    Job<void> startUp = scanAll();
    // Ready once the start-up scan runs: an engine that reports itself ready and idle has scanned.
    state_->markReady();
    startUp.wait();
    indexPending();
    const Clock& clock = *environment_.clock;
    for (std::int64_t pass = 1; !isCancelled(); ++pass) {
        try {
            clock.sleepUntil(clock.now() + passInterval);
        } catch (...) {
            // A sleep ends early only when the loop is cancelled, which ends it.
            if (isCancelled()) return;
        }
        runPass(pass);
    }
}

void Engine::runPass(std::int64_t pass) {
    try {
        if (store_->counts().waiting > 0) indexPending();
    } catch (const std::exception&) {
        // Costs this pass its indexing request; the scans below may still ask for one.
    }
    const bool slowSources = pass % slowSourcePasses == 0;
    if (scanSource(ItemSource::messages, [&] { return indexer_->scanMessages(slowSources); }) > 0) {
        indexPending();
    }
    if (slowSources && scanSource(ItemSource::notes, [&] { return indexer_->scanNotes(); }) > 0) {
        indexPending();
    }
    if (pass % fullScanPasses == 0) refresh();
}

void Engine::startWatcher() {
    const Indexer::Sources sources = indexer_->sources();
    FileScanner scanner(sources.settings, std::nullopt, environment_.indexer.volumes);
    std::vector<std::string> roots = scanner.roots();
    // A root beyond the home folder and the volumes is never read, so it is not watched either.
    std::erase_if(roots, [&](const std::string& root) { return !scanner.isWithinReach(root); });
    std::weak_ptr<Engine> weak = weak_from_this();
    auto watcher = std::make_unique<FileWatcher>(
        roots, [scanner](std::string_view folder) { return scanner.acceptsDirectory(folder); },
        [weak](FileChanges changes) { handleChanges(weak, std::move(changes)); }, environment_.watcher);
    state_->setWatcher(std::move(watcher), std::move(roots), sources.revision);
}

Job<void> Engine::scanAll(bool again) {
    // The state's job holds the engine only while the scan runs.
    Job<void> scan = state_->startScan(
        [self = shared_from_this()] {
            self->scanSource(ItemSource::file, [&] { return self->indexer_->scanFiles(); });
            self->scanSource(ItemSource::notes, [&] { return self->indexer_->scanNotes(); });
            self->scanSource(ItemSource::messages, [&] { return self->indexer_->scanMessages(true); });
        },
        again);
    jobs_.adopt(scan);
    return scan;
}

std::int64_t Engine::scanSource(ItemSource source, const SourceScan& scan) {
    try {
        const std::int64_t found = scan();
        state_->setScanError(std::nullopt, source);
        if (source == ItemSource::file) state_->setWatcherError(std::nullopt);
        return found;
    } catch (const CancellationError&) {
        return 0;
    } catch (const std::exception& error) {
        indexerLogger().error("Scan failed for {}: {}", log::Public(rawValue(source)),
                              log::Private(error.what()));
        state_->setScanError(EngineState::scanFailure(source), source);
        return 0;
    }
}

void Engine::indexPending() {
    if (!state_->beginIndexing()) return;
    Job<std::int64_t> run = spawnDetached([indexer = indexer_] { return indexer->indexPending(); });
    try {
        run.value();
        state_->setIndexingError(std::nullopt);
    } catch (const CancellationError&) {
        // A cancelled run failed at nothing.
    } catch (const std::exception& error) {
        indexerLogger().error("Indexing run stopped: {}", log::Private(error.what()));
        state_->setIndexingError(EngineState::indexingFailure(error.what()));
    }
    // The mark is cleared by a job of its own, which the requester does not wait for. It runs even after
    // shutdown, so it is no member of the engine's jobs; it holds the state through the engine.
    spawn([self = shared_from_this()] { self->state_->endIndexing(); });
}

void Engine::refresh() {
    scanAll().wait();
    indexPending();
}

void Engine::refreshInBackground(bool again) {
    // The scan starts before the caller replies, so the next "status" sees it running.
    Job<void> scan = scanAll(again);
    spawnDetached([self = shared_from_this(), scan] {
        scan.wait();
        self->indexPending();
    });
}

void Engine::handleChanges(const std::weak_ptr<Engine>& weak, FileChanges changes) {
    auto engine = weak.lock();
    if (!engine) return;
    engine->jobs_.spawn([engine, changes = std::move(changes)] {
        engine->checkChanges(changes);
        engine->indexPending();
    });
}

void Engine::checkChanges(const FileChanges& changes) {
    if (changes.fullScan) {
        try {
            indexer_->scanFiles();
            state_->setScanError(std::nullopt, ItemSource::file);
            state_->setWatcherError(std::nullopt);
        } catch (...) {
            // A cancellation too: the file source was not checked.
            state_->setScanError(EngineState::changedFilesFailure(), ItemSource::file);
        }
        return;
    }
    try {
        if (!changes.directories.empty()) {
            indexer_->scanFiles(
                std::vector<std::string>(changes.directories.begin(), changes.directories.end()));
        }
        indexer_->filesChanged(std::vector<std::string>(changes.files.begin(), changes.files.end()));
        state_->setWatcherError(std::nullopt);
    } catch (...) {
        state_->setWatcherError(EngineState::changedFilesFailure());
    }
}

}  // namespace nimbret
