#include "NimbretCore/indexing/Indexer.h"

#include <algorithm>
#include <thread>

#include "messages/ChatDatabase.h"
#include "platform/concurrency/JobContext.h"

namespace nimbret {

const log::Logger& indexerLogger() {
    static const log::Logger logger("indexer");
    return logger;
}

FileScanResult Indexer::defaultFileWalk(const FileScanner& scanner,
                                        const std::optional<std::vector<std::string>>& folders,
                                        const WalkProgress& progress) {
    FileScanResult result;
    result.issues = scanner.scan(folders, [&](const Item& item) {
        checkCancellation();
        result.items.push_back(item);
        if (result.items.size() % 500 == 0 && progress)
            progress(static_cast<std::int64_t>(result.items.size()));
    });
    return result;
}

namespace {

Indexer::FileWalk fileWalkAdapter(Indexer::ItemWalk walk) {
    if (!walk) return &Indexer::defaultFileWalk;
    return
        [walk = std::move(walk)](const FileScanner& scanner, const std::optional<std::vector<std::string>>&,
                                 const Indexer::WalkProgress&) {
            return FileScanResult{walk(scanner), {}};
        };
}

}  // namespace

Indexer::Indexer(std::shared_ptr<IndexStore> store, std::shared_ptr<VectorIndex> vectors,
                 std::shared_ptr<Embedder> embedder, SourceSettings settings, std::optional<URL> messagesURL,
                 ItemWalk fileWalk, PhotoExtraction photoExtraction, IndexerEnvironment environment)
    : store_(std::move(store)),
      vectors_(std::move(vectors)),
      embedder_(std::move(embedder)),
      messagesReader_(messagesURL ? std::move(*messagesURL) : ChatDatabase::defaultURL()),
      fileWalk_(fileWalkAdapter(std::move(fileWalk))),
      photoExtraction_(std::move(photoExtraction)),
      environment_(std::move(environment)),
      settings_(std::move(settings)) {}

SourceSettings Indexer::settings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

IndexProgress Indexer::progress() const {
    std::lock_guard lock(mutex_);
    return progress_;
}

std::vector<FileScanIssue> Indexer::fileScanIssues() const {
    std::lock_guard lock(mutex_);
    return fileScanIssues_;
}

std::int64_t Indexer::settingsRevision() const {
    std::lock_guard lock(mutex_);
    return settingsRevision_;
}

Indexer::ContentRevision Indexer::contentRevision(ItemSource source) const {
    Lock lock(mutex_);
    return contentRevision(lock, source);
}

Indexer::ContentRevision Indexer::contentRevision(Lock&, ItemSource source) const {
    ContentRevision revision{settingsRevision_};
    if (source == ItemSource::messages) revision.messages = messagesRevision_;
    return revision;
}

bool Indexer::politeness() const {
    std::lock_guard lock(mutex_);
    return politeness_;
}

void Indexer::setPoliteness(bool politeness) {
    std::lock_guard lock(mutex_);
    politeness_ = politeness;
}

void Indexer::setProgressHandler(ProgressHandler handler) {
    ProgressHandler previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(onProgress_, std::move(handler));
    }
    // The old handler is released outside the lock: whatever it holds may take locks of its own as it goes.
}

void Indexer::update(const SourceSettings& settings) {
    Lock lock(mutex_);
    const SourceSettings old = std::exchange(settings_, settings);
    fileScanIssues_.clear();
    ++settingsRevision_;
    // The preparation stays held; its revision no longer matches, so its result is never used.
    if (photoPreparation_) photoPreparation_->task.cancel();
    if (fileScan_) {
        fullScanPending_ = true;
        pendingDirectories_.clear();
    }

    std::vector<std::int64_t> ids;
    auto append = [&](const std::vector<std::int64_t>& more) {
        ids.insert(ids.end(), more.begin(), more.end());
    };
    std::vector<std::string> newlyExcluded;
    for (const auto& folder : settings.excludes) {
        if (std::find(old.excludes.begin(), old.excludes.end(), folder) == old.excludes.end())
            newlyExcluded.push_back(folder);
    }
    if (!newlyExcluded.empty()) append(store_->itemIDs(newlyExcluded));
    if (old.notes && !settings.notes) append(store_->itemIDs(ItemSource::notes));
    if (!settings.messages) {
        append(store_->itemIDs(ItemSource::messages));
        messageCursor_.reset();
        messagesCheckedAt_.reset();
        messageHandles_.clear();
    }
    if (!settings.excludedKinds.empty()) append(store_->itemIDs(settings.excludedKinds));
    removeItems(lock, ids);
}

void Indexer::setProgress(Lock&, IndexProgress progress) {
    progress_ = std::move(progress);
    if (onProgress_) onProgress_(progress_);
}

bool Indexer::startScanPhase(Lock& lock) {
    if (progress_.phase != IndexProgress::Phase::idle) return false;
    IndexProgress started = progress_;
    started.phase = IndexProgress::Phase::scanning;
    started.scanned = 0;
    setProgress(lock, std::move(started));
    return true;
}

void Indexer::reportScanCount(Lock& lock, bool ownsPhase, std::int64_t count) {
    if (!ownsPhase || progress_.phase != IndexProgress::Phase::scanning) return;
    IndexProgress next = progress_;
    next.scanned = count;
    setProgress(lock, std::move(next));
}

void Indexer::endScanPhase(Lock& lock, bool ownsPhase) {
    if (!ownsPhase || progress_.phase != IndexProgress::Phase::scanning) return;
    IndexProgress next = progress_;
    next.phase = IndexProgress::Phase::idle;
    setProgress(lock, std::move(next));
}

void Indexer::yield(Lock& lock) {
    lock.unlock();
    std::this_thread::yield();
    lock.lock();
}

FileScanner Indexer::makeScanner(Lock&) const {
    return FileScanner(settings_, std::nullopt, environment_.volumes);
}

void Indexer::publishIssue(Lock&, FileScanIssue issue) {
    std::erase_if(fileScanIssues_,
                  [&](const FileScanIssue& stored) { return stored.path() == issue.path(); });
    fileScanIssues_.push_back(std::move(issue));
}

void Indexer::removeItems(Lock&, const std::vector<std::int64_t>& itemIDs) {
    std::vector<std::int64_t> units;
    if (!itemIDs.empty()) units = store_->remove(itemIDs);
    vectors_->remove(units);
}

}  // namespace nimbret
