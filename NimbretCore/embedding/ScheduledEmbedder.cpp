/*
 * Wraps a base embedder so that its model work runs inside scheduler turns, with the priority
 * chosen by the kind of call. Lists of documents and pictures are cut into separate turns and
 * their vectors joined again in input order. Image preparation runs outside a turn, and only its
 * later vector computation is queued.
 */
#include "NimbretCore/embedding/ScheduledEmbedder.h"

#include <algorithm>

namespace nimbret {

using Priority = EmbeddingScheduler::Priority;

std::vector<std::vector<float>> ScheduledEmbedder::embedQueries(
    const std::vector<std::string>& queries) const {
    return scheduler->run(Priority::interactive, [&] { return base->embedQueries(queries); });
}

std::vector<std::vector<float>> ScheduledEmbedder::embedDocuments(
    const std::vector<EmbeddingDocument>& documents) const {
    std::vector<std::vector<float>> vectors;
    vectors.reserve(documents.size());
    // Twenty documents make turns of 8, 8 and 4; std::min keeps the last slice within the list.
    for (std::size_t start = 0; start < documents.size(); start += documentsPerTurn) {
        std::vector<EmbeddingDocument> slice(
            documents.begin() + start,
            documents.begin() + std::min(start + documentsPerTurn, documents.size()));
        auto sliceVectors = scheduler->run(Priority::indexing, [&] { return base->embedDocuments(slice); });
        for (auto& vector : sliceVectors) vectors.push_back(std::move(vector));
    }
    return vectors;
}

std::vector<std::vector<float>> ScheduledEmbedder::embedPassages(
    const std::vector<EmbeddingDocument>& passages) const {
    return scheduler->run(Priority::interactive, [&] { return base->embedPassages(passages); });
}

std::vector<std::vector<float>> ScheduledEmbedder::embedImages(const std::vector<Picture>& images) const {
    std::vector<std::vector<float>> vectors;
    vectors.reserve(images.size());
    for (const auto& image : images) {
        auto imageVectors = scheduler->run(Priority::indexing, [&] { return base->embedImages({image}); });
        for (auto& vector : imageVectors) vectors.push_back(std::move(vector));
    }
    return vectors;
}

PreparedImageEmbedding ScheduledEmbedder::prepareImage(Picture image) const {
    auto prepared = base->prepareImage(std::move(image));
    // The returned operation may outlive the caller's reference, so it holds a shared pointer to
    // this embedder and thereby to the scheduler. shared_from_this() requires that a
    // std::shared_ptr already owns the object.
    auto self = std::static_pointer_cast<const ScheduledEmbedder>(shared_from_this());
    return {[self = std::move(self), prepared = std::move(prepared)] {
        return self->scheduler->run(Priority::indexing, [&] { return prepared.vector(); });
    }};
}

void ScheduledEmbedder::unloadVision() const noexcept {
    // Unloading is an optional ability outside the Embedder interface, so it is looked up at run
    // time; null means that `base` lacks it.
    auto unloads = dynamic_cast<const UnloadsVision*>(base.get());
    if (unloads == nullptr) return;
    try {
        // An exception leaving this noexcept method would end the process, so everything thrown by
        // the turn is caught.
        scheduler->run(Priority::indexing, [&] { unloads->unloadVision(); });
    } catch (...) {
        // unloadVision reports nothing: a cancelled wait simply leaves the vision tower loaded.
    }
}

}  // namespace nimbret
