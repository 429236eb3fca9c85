#pragma once

// The network's real towers behind the text encoder's seams (EncoderTowers.h), adapted here so that the
// models themselves know nothing of the encoder.

#include <filesystem>
#include <memory>

#include "EmbeddingGemma2/encoder/EncoderTowers.h"
#include "EmbeddingGemma2/text/TextModel.h"
#include "EmbeddingGemma2/vision/VisionModel.h"

namespace nimbret {

// The text model as the encoder's text tower.
class TextModelTower final : public TextTower {
  public:
    explicit TextModelTower(std::unique_ptr<const TextModel> model);

    bool runsInFloat32() const override;
    std::string weightFormat() const override;
    at::Tensor forward(const TokenRows& ids, const TokenRows& mask, int dimensions,
                       const std::optional<at::Tensor>& media, std::int64_t mediaToken) const override;

  private:
    std::unique_ptr<const TextModel> model_;
};

// The vision model as the encoder's vision tower.
class VisionModelTower final : public VisionTower {
  public:
    explicit VisionModelTower(std::unique_ptr<const VisionModel> model);

    at::Tensor forward(const PreparedImage& image) const override;

  private:
    std::unique_ptr<const VisionModel> model_;
};

// Loads the folder's text model ("config.json", "model.safetensors", optional "quantization.json").
std::unique_ptr<const TextTower> loadTextModel(const std::filesystem::path& directory, bool float32);

// Loads the folder's vision tower ("config.json", "vision.safetensors"); the encoder's default VisionLoader.
std::unique_ptr<const VisionTower> loadVisionModel(const std::filesystem::path& directory, bool float32);

}  // namespace nimbret
