/*
 * Puts the real text and vision models behind the encoder's tower interfaces. Each tower takes
 * sole ownership of a loaded model and forwards calls to it, and the two load functions build
 * model and tower in one step.
 */
#include "EmbeddingGemma2/encoder/ModelTowers.h"

#include <stdexcept>

#include "EmbeddingGemma2/encoder/TextEncoder.h"

namespace nimbret {

// The two constants are defined separately; a mismatch stops the build instead of making the
// encoder and the model disagree on placeholders.
static_assert(TextModel::kImageToken == kImageSoftTokenID, "the encoder's soft-token id is the text model's");

TextModelTower::TextModelTower(std::unique_ptr<const TextModel> model) : model_(std::move(model)) {
    // Tests the member because the parameter has been moved from. The other methods dereference
    // model_ without checking and rely on this.
    if (!model_) throw std::invalid_argument("TextModelTower needs a model");
}

bool TextModelTower::runsInFloat32() const {
    return model_->dtype() == at::kFloat;
}

std::string TextModelTower::weightFormat() const {
    return model_->weightFormat();
}

at::Tensor TextModelTower::forward(const TokenRows& ids, const TokenRows& mask, int dimensions,
                                   const std::optional<at::Tensor>& media, std::int64_t mediaToken) const {
    // Keeps only the embeddings of the model's result, as the interface returns a single tensor.
    return model_->forward(ids, mask, dimensions, media, mediaToken).embeddings;
}

VisionModelTower::VisionModelTower(std::unique_ptr<const VisionModel> model) : model_(std::move(model)) {
    if (!model_) throw std::invalid_argument("VisionModelTower needs a model");
}

at::Tensor VisionModelTower::forward(const PreparedImage& image) const {
    return model_->forward(image);
}

std::unique_ptr<const TextTower> loadTextModel(const std::filesystem::path& directory, bool float32) {
    // If loading the model throws, no tower is created and the exception reaches the caller.
    return std::make_unique<TextModelTower>(std::make_unique<const TextModel>(directory, float32));
}

std::unique_ptr<const VisionTower> loadVisionModel(const std::filesystem::path& directory, bool float32) {
    return std::make_unique<VisionModelTower>(std::make_unique<const VisionModel>(directory, float32));
}

}  // namespace nimbret
