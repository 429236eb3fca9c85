#pragma once

#include <memory>

#include "NimbretCore/embedding/Embedder.h"
#include "NimbretCore/embedding/EmbeddingScheduler.h"

namespace nimbret {

// The embedder the engine hands out: it passes every model call of `base` through `scheduler`. Queries and
// passages go in one interactive turn each; documents go in indexing turns of at most 8, pictures and
// prepared picture vectors in indexing turns of one, so an interactive request waits for at most one short
// indexing turn besides the interactive requests queued before it. The four properties and
// `base->prepareImage` bypass the scheduler. Safe for concurrent use; owned through std::shared_ptr.
class ScheduledEmbedder final : public Embedder, public UnloadsVision {
  public:
    static constexpr std::size_t documentsPerTurn = 8;

    ScheduledEmbedder(std::shared_ptr<const Embedder> base, std::shared_ptr<EmbeddingScheduler> scheduler)
        : base(std::move(base)), scheduler(std::move(scheduler)) {}

    const std::shared_ptr<const Embedder> base;
    const std::shared_ptr<EmbeddingScheduler> scheduler;

    bool supportsPassageRefinement() const override { return base->supportsPassageRefinement(); }
    std::string modelID() const override { return base->modelID(); }
    int dimension() const override { return base->dimension(); }
    bool supportsImages() const override { return base->supportsImages(); }

    // One interactive turn with the whole list, even an empty one.
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override;
    // An empty list returns at once. Otherwise one indexing turn per slice of 8 documents in input order,
    // each queued anew; the first failing slice fails the call and later slices are not run.
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const override;
    // One interactive turn with the whole list.
    std::vector<std::vector<float>> embedPassages(
        const std::vector<EmbeddingDocument>& passages) const override;
    // As documents, one picture per turn.
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override;
    // Runs base->prepareImage at once, outside the scheduler (its failure is thrown here); the returned
    // vector() takes one indexing turn.
    PreparedImageEmbedding prepareImage(Picture image) const override;
    // One indexing turn for base->unloadVision() when base can unload; nothing otherwise. A cancellation of
    // the wait is swallowed.
    void unloadVision() const noexcept override;
};

}  // namespace nimbret
