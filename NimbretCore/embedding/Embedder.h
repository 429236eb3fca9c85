#pragma once

// The contract through which the engine turns texts and pictures into vectors.
//
// Calls are synchronous and may block (waiting for the model, running it). Callers run them inside jobs
// (platform/concurrency/Job.h); an implementation that waits checks the calling job's cancellation and then
// throws CancellationError. Every implementation is safe for concurrent use: several jobs (the indexer,
// recall, passage selection) call one embedder at once, and its fields are fixed at creation.
//
// Embedders are owned through std::shared_ptr: the default `prepareImage` keeps the embedder alive inside the
// prepared value it returns (calling it on an embedder that no shared_ptr owns throws std::bad_weak_ptr).

#include <memory>
#include <string>
#include <vector>

#include "NimbretCore/embedding/EmbeddingDocument.h"
#include "NimbretCore/embedding/PreparedImageEmbedding.h"
#include "platform/documents/BitmapImage.h"

namespace nimbret {

// Every embed operation returns exactly one vector per input, in input order, each of `dimension()` floats,
// of unit length or all zeros where there is nothing to encode. An empty input list is allowed. A failure
// fails the whole call: no partial list is returned.
class Embedder : public std::enable_shared_from_this<Embedder> {
  public:
    virtual ~Embedder() = default;

    // Whether recall should refine its top suggestions with passage selection (embedPassages).
    virtual bool supportsPassageRefinement() const { return true; }
    // Names the model and its settings; embedders whose vectors are not comparable have different ones.
    virtual std::string modelID() const = 0;
    virtual int dimension() const = 0;
    // Whether pictures yield meaningful vectors; callers embed pictures only when true.
    virtual bool supportsImages() const = 0;

    // Search queries and context texts.
    virtual std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const = 0;
    // Indexed text units.
    virtual std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const = 0;
    // Candidate passages during a search. Default: exactly embedDocuments of the same list.
    virtual std::vector<std::vector<float>> embedPassages(
        const std::vector<EmbeddingDocument>& passages) const;
    virtual std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const = 0;

    // Prepares one picture now and computes its vector later. Default: does no work and cannot fail; the
    // prepared operation holds this embedder and the picture and returns the only vector of
    // embedImages({image}).
    virtual PreparedImageEmbedding prepareImage(Picture image) const;
};

// An embedder whose picture part can be released between uses.
class UnloadsVision {
  public:
    virtual ~UnloadsVision() = default;
    // Releases the part of the model that embeds pictures and its memory; the next picture loads it again.
    // No other effect on later results. Reports nothing to its caller.
    virtual void unloadVision() const noexcept = 0;
};

// `vector` scaled to unit length: the squares are summed in 32-bit floats from first to last; when the sum is
// not greater than zero (zero, or not a number) the input is returned unchanged, else every element is
// divided by the sum's square root. No epsilon anywhere.
std::vector<float> l2Normalized(std::vector<float> vector);

}  // namespace nimbret
