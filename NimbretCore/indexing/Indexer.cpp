#include "NimbretCore/indexing/Indexer.h"

#include <algorithm>
#include <exception>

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
    return state_->sources().settings;
}

IndexProgress Indexer::progress() const {
    Lock lock = state_->acquire();
    return state_->progress(lock);
}

std::int64_t Indexer::settingsRevision() const {
    return state_->sources().revision;
}

Indexer::Sources Indexer::sources() const {
    return state_->sources();
}

Indexer::ContentRevision Indexer::contentRevision(ItemSource source) const {
    Lock lock = state_->acquire();
    return contentRevision(lock, source);
}

Indexer::ContentRevision Indexer::contentRevision(Lock& lock, ItemSource source) const {
    ContentRevision revision{state_->settingsRevision(lock)};
    if (source == ItemSource::messages) revision.messages = state_->messagesRevision(lock);
    return revision;
}

bool Indexer::politeness() const {
    Lock lock = state_->acquire();
    return politeness_;
}

void Indexer::setPoliteness(bool politeness) {
    Lock lock = state_->acquire();
    politeness_ = politeness;
}

void Indexer::setProgressHandler(ProgressHandler handler) {
    ProgressHandler previous;
    {
        Lock lock = state_->acquire();
        previous = state_->replaceProgressHandler(lock, std::move(handler));
    }
    // The old handler is released outside the lock: whatever it holds may take locks of its own as it goes.
}

bool Indexer::update(const SourceSettings& settings) {
    Lock lock = state_->acquire();
    const SourceSettings old = state_->settings(lock);
    // The preparation stays held; its revision no longer matches, so its result is never used.
    if (photoPreparation_) photoPreparation_->task.cancel();
    scans_->settingsUpdated(lock);

    std::exception_ptr failure;
    try {
        removeExcluded(lock, old, settings);
    } catch (...) {
        failure = std::current_exception();
    }
    // In force only once what they leave out is gone, so that whoever reads the new revision finds the store
    // as they have it; a failed removal puts them in force all the same.
    state_->putInForce(lock, settings);
    if (failure) std::rethrow_exception(failure);
    return settings != old;
}

void Indexer::removeExcluded(Lock& lock, const SourceSettings& old, const SourceSettings& settings) {
    IndexStore& store = *state_->store();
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
