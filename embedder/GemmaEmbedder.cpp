/*
 * Turns texts and pictures into vectors through one shared encoder. Texts are wrapped in a query
 * or document prompt, tokenized, padded into a single batch and encoded together. Pictures are
 * flattened to RGB, prepared for the image budget and encoded one at a time, with the vision tower
 * loaded on first need and tracked by a flag that unloading resets. Loading builds the encoder
 * first, because the fast tokenizer is made from the encoder's own tokenizer model.
 */
#include "embedder/GemmaEmbedder.h"

#include <new>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/base/ModelFiles.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/TensorMemory.h"
#include "EmbeddingGemma2/tokenizer/TokenLimits.h"
#include "EmbeddingGemma2/vision/ImageProcessor.h"
#include "NimbretCore/embedding/EmbeddingGemmaPrompt.h"
#include "platform/files/FileError.h"
#include "platform/files/FileSystem.h"
#include "platform/files/Paths.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

// One prompt per document, in the same order. Embedding and tokenizeDocuments both go through
// here, so the token lists a caller inspects come from the same text that is embedded.
std::vector<std::string> documentPrompts(const std::vector<EmbeddingDocument>& documents) {
    std::vector<std::string> texts;
    texts.reserve(documents.size());
    for (const auto& document : documents) texts.push_back(EmbeddingGemmaPrompt::document(document));
    return texts;
}

}  // namespace

std::shared_ptr<GemmaEmbedder> GemmaEmbedder::load(const std::filesystem::path& folder, int dimension,
                                                   int imageTokens, bool fastTokenizer) {
    // Process-wide, and before any weight is loaded.
    TensorMemory::setCacheLimit(std::size_t{1} << 30);
    // In bfloat16 where the processor multiplies it fast, else in 32-bit floats, whose products are then far
    // faster at twice the memory (bench/text_model prints a product in both types).
    auto encoder = std::make_shared<TextEncoder>(folder, /*float32=*/!fastBFloat16Products());
    // Must come before the encoder is moved into the embedder below, since it reads the encoder's
    // tokenizer model.
    std::optional<GemmaTokenizer> tokenizer;
    if (fastTokenizer) tokenizer.emplace(folder / modelfiles::tokenizer, encoder->tokenizer().model());
    return std::make_shared<GemmaEmbedder>(
        modelIdentifier(readManifest(folder), dimension, imageTokens, fastTokenizer), dimension, imageTokens,
        std::move(encoder), std::move(tokenizer), folder);
}

// For example, a digest starting 1a2b3c4d5e with dimension 256, 280 image tokens and the fast
// tokenizer gives "embeddinggemma-2@1a2b3c4d/d256/i280/hf". Changing the dimension, the image
// budget or the tokenizer choice therefore changes the identifier.
std::string GemmaEmbedder::modelIdentifier(const std::optional<Manifest>& manifest, int dimension,
                                           int imageTokens, bool fastTokenizer) {
    return "embeddinggemma-2@" +
           (manifest ? std::string(characterPrefix(manifest->source_sha256, 8)) : "local") + "/d" +
           std::to_string(dimension) + "/i" + std::to_string(imageTokens) + (fastTokenizer ? "/hf" : "");
}

std::optional<GemmaEmbedder::Manifest> GemmaEmbedder::readManifest(const std::filesystem::path& folder) {
    std::string bytes;
    try {
        bytes = files::system().readFile(folder / "nimbret-model.json", maximumDescriptionBytes);
    } catch (const files::FileError&) {
        // The model still loads without a manifest; its identifier then says "local".
        return std::nullopt;
    }
    // Only decoding errors count as no manifest; another kind of exception passes to the caller.
    try {
        return json::decodeText<Manifest>(bytes);
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

// With the executable in /opt/app/bin this looks for /opt/app/share/nimbret/nimbret-model. A path
// that is not a folder, or whose status cannot be read, yields nothing.
std::optional<std::filesystem::path> GemmaEmbedder::bundledModelFolder() {
    const auto folder = files::executableDirectory().parent_path() / "share" / "nimbret" / "nimbret-model";
    try {
        if (files::system().status(folder).isDirectory()) return folder;
    } catch (const files::FileError&) {
    }
    return std::nullopt;
}

GemmaEmbedder::GemmaEmbedder(std::string modelID, int dimension, int imageTokens,
                             std::shared_ptr<TextEncoder> encoder, std::optional<GemmaTokenizer> tokenizer,
                             std::filesystem::path folder)
    : modelID_(std::move(modelID)),
      dimension_(dimension),
      imageTokens_(imageTokens),
      encoder_(std::move(encoder)),
      tokenizer_(std::move(tokenizer)),
      folder_(std::move(folder)) {}

std::vector<std::vector<float>> GemmaEmbedder::embedQueries(const std::vector<std::string>& queries) const {
    std::vector<std::string> texts;
    texts.reserve(queries.size());
    for (const auto& query : queries) texts.push_back(EmbeddingGemmaPrompt::query(query));
    return embedFormatted(texts);
}

std::vector<std::vector<float>> GemmaEmbedder::embedDocuments(
    const std::vector<EmbeddingDocument>& documents) const {
    return embedFormatted(documentPrompts(documents));
}

std::vector<std::vector<float>> GemmaEmbedder::embedPassages(
    const std::vector<EmbeddingDocument>& passages) const {
    return embedDocuments(passages);
}

std::vector<std::vector<float>> GemmaEmbedder::embedFormatted(const std::vector<std::string>& texts) const {
    // No texts means no batch to pad and no forward pass.
    if (texts.empty()) return {};
    // Lists of 3 and 5 ids become two rows of 5; the mask goes along so the encoder can tell ids
    // from padding.
    const TokenBatch batch = paddedBatch(tokenizeFormatted(texts));
    return encoder_->encodeTokens(batch.ids, batch.mask, dimension_);
}

TokenRows GemmaEmbedder::tokenizeDocuments(const std::vector<EmbeddingDocument>& documents) const {
    return tokenizeFormatted(documentPrompts(documents));
}

// Row i of the result belongs to text i, whichever tokenizer produced it, because a declined text
// is handled at its own turn in the loop.
TokenRows GemmaEmbedder::tokenizeFormatted(const std::vector<std::string>& texts) const {
    if (texts.empty()) return {};
    if (!tokenizer_) return encoder_->tokenize(texts, EmbeddingTask::raw);
    TokenRows lists;
    lists.reserve(texts.size());
    for (const auto& text : texts) {
        if (auto ids = tokenizer_->encode(text)) {
            lists.push_back(std::move(*ids));
        } else {
            // A call with one text gives one row, so element 0 is this text's list.
            lists.push_back(std::move(encoder_->tokenize({text}, EmbeddingTask::raw)[0]));
        }
    }
    // The fast tokenizer's lists have had no length check until here; the encoder has already
    // applied its own to the texts it tokenized.
    requireEmbedderTokenCounts(lists);
    return lists;
}

PreparedImage GemmaEmbedder::preparePicture(const Picture& picture) const {
    if (!picture) throw EmbeddingError::invalid("Couldn't draw the image");
    std::vector<std::uint8_t> rgb;
    std::int64_t width = 0, height = 0;
    try {
        // Transparent parts come out white and every pixel opaque; then the alpha bytes are dropped.
        const BitmapImage canvas = drawnOver(*picture, 255, 255, 255);
        width = static_cast<std::int64_t>(canvas.width());
        height = static_cast<std::int64_t>(canvas.height());
        const auto& rgba = canvas.pixels();
        rgb.resize(rgba.size() / 4 * 3);
        // Four bytes in, three out: a picture of 2 by 1 pixels has 8 RGBA bytes and fills 6 RGB
        // bytes, the second pixel going from offset 4 to offset 3.
        for (std::size_t in = 0, out = 0; in < rgba.size(); in += 4, out += 3) {
            rgb[out] = rgba[in];
            rgb[out + 1] = rgba[in + 1];
            rgb[out + 2] = rgba[in + 2];
        }
    } catch (const std::bad_alloc&) {
        // No room for the canvas: the drawing could not be made.
        throw EmbeddingError::invalid("Couldn't draw the image");
    }
    // Outside the try block, so the preparation's own errors keep their message instead of
    // becoming a drawing failure.
    return ImageProcessor::prepare(RGBImage(width, height, std::move(rgb)), imageTokens_);
}

// The exchange sets the flag before the load starts, and the caller that saw false does the
// loading.
std::vector<float> GemmaEmbedder::encodePrepared(const PreparedImage& image) const {
    if (!visionState_.exchange(true)) {
        try {
            encoder_->enableVision(folder_);
        } catch (...) {
            // Put back so that a later picture attempts the load again rather than taking the
            // tower as present.
            visionState_.exchange(false);
            throw;
        }
    }
    return encoder_->encodeImage(image, dimension_);
}

std::vector<std::vector<float>> GemmaEmbedder::embedImages(const std::vector<Picture>& images) const {
    std::vector<std::vector<float>> vectors;
    vectors.reserve(images.size());
    for (const auto& picture : images) vectors.push_back(encodePrepared(preparePicture(picture)));
    return vectors;
}

// The closure holds the prepared pixels and not the original picture, and shares them, so copying
// it copies no pixel data. It also keeps the embedder alive. The embedder must already be owned by
// a shared_ptr, or shared_from_this throws.
PreparedImageEmbedding GemmaEmbedder::prepareImage(Picture image) const {
    auto prepared = std::make_shared<const PreparedImage>(preparePicture(image));
    auto self = std::static_pointer_cast<const GemmaEmbedder>(shared_from_this());
    return {
        [self = std::move(self), prepared = std::move(prepared)] { return self->encodePrepared(*prepared); }};
}

std::int64_t GemmaEmbedder::peakMemory() const {
    return static_cast<std::int64_t>(TensorMemory::peakBytes());
}

bool GemmaEmbedder::runsInFloat32() const {
    return encoder_->runsInFloat32();
}

void GemmaEmbedder::unloadVision() const noexcept {
    // Reading and clearing the flag in one step means that of two simultaneous calls only one
    // drops the tower; the other just clears the cache.
    if (visionState_.exchange(false)) {
        encoder_->disableVision();  // clears the cache as well
    } else {
        TensorMemory::clearCache();
    }
}

}  // namespace nimbret

// Reached through decodeText in readManifest, which turns a DecodingError thrown here into no
// manifest.
nimbret::GemmaEmbedder::Manifest nimbret::json::Coder<nimbret::GemmaEmbedder::Manifest>::decode(
    const Json& json) {
    return {required<std::string>(json, "source_sha256")};
}
