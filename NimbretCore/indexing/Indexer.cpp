#include "NimbretCore/indexing/Indexer.h"

#include <algorithm>

#include "messages/ChatDatabase.h"

namespace nimbret {

Indexer::Indexer(std::shared_ptr<IndexStore> store, std::shared_ptr<VectorIndex> vectors,
                 std::shared_ptr<Embedder> embedder, SourceSettings settings, std::optional<URL> messagesURL,
                 ItemWalk fileWalk, PhotoExtraction photoExtraction, IndexerEnvironment environment)
    : state_(std::make_shared<IndexerState>(
          std::move(store), std::move(vectors),
          MessagesReader(messagesURL ? std::move(*messagesURL) : ChatDatabase::defaultURL()),
          std::move(environment), std::move(settings))),
      scans_(std::make_shared<SourceScans>(state_, std::move(fileWalk))),
      embedder_(std::move(embedder)),
      photoExtraction_(std::move(photoExtraction)) {}

SourceSettings Indexer::settings() const {
    std::lock_guard lock(state_->mutex);
    return state_->settings;
}

IndexProgress Indexer::progress() const {
    std::lock_guard lock(state_->mutex);
    return state_->progress;
}

std::int64_t Indexer::settingsRevision() const {
    std::lock_guard lock(state_->mutex);
    return state_->settingsRevision;
}

Indexer::ContentRevision Indexer::contentRevision(ItemSource source) const {
    Lock lock(state_->mutex);
    return contentRevision(lock, source);
}

Indexer::ContentRevision Indexer::contentRevision(Lock&, ItemSource source) const {
    ContentRevision revision{state_->settingsRevision};
    if (source == ItemSource::messages) revision.messages = state_->messagesRevision;
    return revision;
}

bool Indexer::politeness() const {
    std::lock_guard lock(state_->mutex);
    return politeness_;
}

void Indexer::setPoliteness(bool politeness) {
    std::lock_guard lock(state_->mutex);
    politeness_ = politeness;
}

void Indexer::setProgressHandler(ProgressHandler handler) {
    ProgressHandler previous;
    {
        std::lock_guard lock(state_->mutex);
        previous = std::exchange(state_->onProgress, std::move(handler));
    }
    // The old handler is released outside the lock: whatever it holds may take locks of its own as it goes.
}

void Indexer::update(const SourceSettings& settings) {
    Lock lock(state_->mutex);
    const SourceSettings old = std::exchange(state_->settings, settings);
    ++state_->settingsRevision;
    // The preparation stays held; its revision no longer matches, so its result is never used.
    if (photoPreparation_) photoPreparation_->task.cancel();
    scans_->settingsUpdated(lock);

    IndexStore& store = *state_->store;
    std::vector<std::int64_t> ids;
    auto append = [&](const std::vector<std::int64_t>& more) {
        ids.insert(ids.end(), more.begin(), more.end());
    };
    std::vector<std::string> newlyExcluded;
    for (const auto& folder : settings.excludes) {
        if (std::find(old.excludes.begin(), old.excludes.end(), folder) == old.excludes.end())
            newlyExcluded.push_back(folder);
    }
    if (!newlyExcluded.empty()) append(store.itemIDs(newlyExcluded));
    if (old.notes && !settings.notes) append(store.itemIDs(ItemSource::notes));
    if (!settings.messages) {
        append(store.itemIDs(ItemSource::messages));
        scans_->forgetMessages(lock);
    }
    if (!settings.excludedKinds.empty()) append(store.itemIDs(settings.excludedKinds));
    state_->removeItems(lock, ids);
}

std::int64_t Indexer::scanMessages(bool full) {
    return scans_->scanMessages(full, [this](Lock&) {
        // A message photo being prepared may have been queued again: its revision no longer matches.
        if (photoPreparation_ && photoPreparation_->item.source == ItemSource::messages)
            photoPreparation_->task.cancel();
    });
}

}  // namespace nimbret
