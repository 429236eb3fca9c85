// The engine's construction, with the checks that make the stored index fit for the loaded model, and its
// shutdown.

#include "NimbretCore/engine/Engine.h"

#include "NimbretCore/embedding/EmbeddingScheduler.h"
#include "NimbretCore/embedding/ScheduledEmbedder.h"
#include "NimbretCore/indexing/FileScanner.h"

namespace nimbret {

Engine::Engine(const URL& folder, std::shared_ptr<Embedder> embedder, SourceSettings settings,
               Indexer::ItemWalk fileWalk, std::optional<URL> messagesURL, EngineEnvironment environment)
    : environment_(std::move(environment)) {
    state_ = std::make_unique<EngineState>(environment_.now);
    searches_ = std::make_unique<SearchCoordinator>();
    auto scheduled = std::make_shared<ScheduledEmbedder>(embedder, std::make_shared<EmbeddingScheduler>());
    store_ = std::make_shared<IndexStore>(folder.appendingPathComponent("index.sqlite"));
    journal_ = std::make_shared<Journal>(folder.appendingPathComponent("journal.sqlite"), environment_.now());
    vectors_ = std::make_shared<VectorIndex>(static_cast<std::size_t>(embedder->dimension()));
    embedder_ = scheduled;
    indexer_ =
        std::make_shared<Indexer>(store_, vectors_, embedder_, settings, messagesURL, std::move(fileWalk),
                                  Indexer::PhotoExtraction{}, environment_.indexer);
    // The document on screen is read only within reach of the settings in force.
    auto mayOpen = [indexer = indexer_, volumes = environment_.indexer.volumes](const std::string& path) {
        return FileScanner(indexer->settings(), std::nullopt, volumes).isWithinReach(path);
    };
    recall_ = std::make_unique<Recall>(
        store_, vectors_, embedder_,
        Recall::Options{.messages = messagesURL ? std::make_shared<MessagesReader>(*messagesURL) : nullptr,
                        .mayOpen = std::move(mayOpen)});

    // An index built with another model holds vectors that cannot be compared with the new ones: it is
    // emptied, and the first full scan finds and embeds everything again.
    const std::string modelID = embedder->modelID();
    if (store_->meta(modelIDKey) != modelID) {
        store_->removeAll();
        store_->setMeta(modelIDKey, modelID);
    }
    if (!settings.messages) {
        // No vector is loaded yet, so the removed units need no further step.
        if (auto ids = store_->itemIDs(ItemSource::messages); !ids.empty()) store_->remove(ids);
    }
    store_->loadVectors(*vectors_);
}

bool Engine::shutdown(std::chrono::steady_clock::duration timeout) {
    // The watcher goes first, so that no batch starts a job while the others stop; no later watcher is
    // taken, whatever its revision.
    state_->setWatcher(nullptr, {}, INT64_MAX);
    return jobs_.close(timeout);
}

}  // namespace nimbret
