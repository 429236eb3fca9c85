#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "EmbeddingGemma2/Encoder.h"
#include "NimbretCore/embedding/Embedder.h"
#include "embedder/VisionState.h"
#include "embedder/tokenizer/GemmaTokenizer.h"
#include "platform/json/Json.h"

namespace nimbret {

// The production embedder: texts and pictures to vectors with the on-device embedding network. It owns one
// TextEncoder (which holds the text model and, once a picture arrives, the vision tower) and, in front of
// the encoder's general tokenizer, optionally the fast tokenizer. Its fields are set once; the vision flag
// lives in its VisionState actor and all tensor work on the encoder's actor, so it is safe for concurrent
// use. Owned through std::shared_ptr (prepared pictures keep it alive).
//
// Every failure is thrown to the caller as it comes (EmbeddingError with its message for the network's and
// this class's checks); nothing is returned partially and the embedder stays usable.
class GemmaEmbedder final : public Embedder, public UnloadsVision {
  public:
    // The product manifest "nimbret-model.json" of a model folder; only its source digest is read.
    struct Manifest {
        std::string source_sha256;  // SHA-256 (hexadecimal) of the checkpoint the files were made from
    };

    // Creates the embedder of a model folder: caps the tensor layer's memory cache at 1 GiB, creates the
    // encoder (general tokenizer, text model) in bfloat16, or in 32-bit floats on a processor without fast
    // bfloat16 products (fastBFloat16Products), the fast tokenizer from "tokenizer.json" when
    // `fastTokenizer` (its failure fails the load; there is no fallback), and names the model by the folder's
    // manifest. Nothing here checks `dimension` or `imageTokens`; bad values fail at the first embedding.
    static std::shared_ptr<GemmaEmbedder> load(const std::filesystem::path& folder, int dimension,
                                               int imageTokens, bool fastTokenizer);

    // "embeddinggemma-2@", the first 8 characters of the manifest's digest (all of it when shorter) or
    // "local" without a manifest, "/d" + dimension, "/i" + imageTokens, and "/hf" with the fast tokenizer.
    static std::string modelIdentifier(const std::optional<Manifest>& manifest, int dimension,
                                       int imageTokens, bool fastTokenizer);

    // The folder's manifest, or nothing when "nimbret-model.json" is missing, unreadable or doesn't decode.
    static std::optional<Manifest> readManifest(const std::filesystem::path& folder);

    // The main bundle's resource folder "nimbret-model" (beside the installed resources), when it exists.
    static std::optional<std::filesystem::path> bundledModelFolder();

    // Assembles an embedder from its parts (`load` does this); the vision tower counts as not loaded.
    GemmaEmbedder(std::string modelID, int dimension, int imageTokens, std::shared_ptr<TextEncoder> encoder,
                  std::optional<GemmaTokenizer> tokenizer, std::filesystem::path folder);

    std::string modelID() const override { return modelID_; }
    int dimension() const override { return dimension_; }
    bool supportsImages() const override { return true; }
    int imageTokens() const { return imageTokens_; }
    const std::filesystem::path& folder() const { return folder_; }

    // Prompted with the query prompt, then as embedFormatted.
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override;
    // Prompted with the document prompt, then as embedFormatted.
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const override;
    // Exactly embedDocuments.
    std::vector<std::vector<float>> embedPassages(
        const std::vector<EmbeddingDocument>& passages) const override;

    // Each picture in order: drawn on white and prepared on the calling thread, then encoded on the
    // encoder's actor, the vision tower being loaded first when this embedder has not loaded it. A picture
    // that fails fails the call. Throws EmbeddingError for a picture that cannot be drawn, the preparation's
    // errors (among them a bad budget), the tower's load errors (the next picture tries the load again) and
    // encodeImage's.
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override;
    // Draws and prepares the picture now (its failures are thrown here); the returned vector() loads the
    // tower if needed and encodes it, as embedImages does.
    PreparedImageEmbedding prepareImage(Picture image) const override;

    // Drops the vision tower, with the memory it holds, if this embedder loaded it; either way returns the
    // tensor layer's cached buffers and the heap's free memory to the system (TensorMemory::clearCache). The
    // indexer calls this at the end of each run, after which the engine rests until the next one.
    void unloadVision() const noexcept override;

    // The id lists of document prompts, as the text path makes them.
    TokenRows tokenizeDocuments(const std::vector<EmbeddingDocument>& documents) const;
    // The id lists of already prompted texts: the fast tokenizer's for each text it accepts, the encoder's
    // general tokenizer's (task raw) for each it declines, or the encoder's for all without a fast
    // tokenizer. Throws when any list holds more than kMaximumTextTokens ids after the fast path
    // (requireEmbedderTokenCounts), and the encoder's error (requireEncoderTokenCounts) for texts it
    // tokenised; one long text fails the whole call.
    TokenRows tokenizeFormatted(const std::vector<std::string>& texts) const;

    // The tensor layer's peak memory figure, in bytes.
    std::int64_t peakMemory() const;
    // Whether the network runs in 32-bit floats rather than bfloat16.
    bool runsInFloat32() const;

  private:
    // Prompted texts to vectors: tokenised, padded to the longest and encoded in one forward pass.
    std::vector<std::vector<float>> embedFormatted(const std::vector<std::string>& texts) const;
    // The picture drawn on opaque white and prepared for the image budget.
    PreparedImage preparePicture(const Picture& picture) const;
    // Loads the tower if this embedder has not, then encodes the prepared picture.
    std::vector<float> encodePrepared(const PreparedImage& image) const;

    const std::string modelID_;
    const int dimension_;
    const int imageTokens_;
    const std::shared_ptr<TextEncoder> encoder_;
    const std::optional<GemmaTokenizer> tokenizer_;
    const std::filesystem::path folder_;
    mutable VisionState visionState_;
};

}  // namespace nimbret

template <>
struct nimbret::json::Coder<nimbret::GemmaEmbedder::Manifest> {
    static nimbret::GemmaEmbedder::Manifest decode(const Json& json);
};
