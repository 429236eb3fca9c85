#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <ATen/core/Tensor.h>

#include "EmbeddingGemma2/tensor/RotaryHeads.h"
#include "EmbeddingGemma2/vision/PreparedImage.h"
#include "EmbeddingGemma2/vision/VisionConfiguration.h"
#include "EmbeddingGemma2/weights/WeightStore.h"

namespace nimbret {

// The sizes of a vision tower. A model folder's tower always has the standard sizes; smaller ones let tests
// run the same forward pass on tiny random weights. Patches are always 16 × 16 × 3 = 768 values, pooled 3
// × 3.
struct VisionDimensions {
    std::int64_t hidden = 768;
    std::int64_t intermediate = 3072;
    std::int64_t layers = 16;
    std::int64_t heads = 12;
    std::int64_t headDim = 64;  // a multiple of 4: half of each head turns with the column, half with the row
    std::int64_t positions = 10240;
    std::int64_t output = 512;  // the text model's hidden width
    float eps = 1e-6f;
    float ropeTheta = 100.0f;
};

// The names and shapes ([output, input] for matrices) of every tensor of a tower of these sizes.
std::map<std::string, std::vector<std::int64_t>> visionTensorShapes(const VisionDimensions& dimensions);

// The vision tower: turns a prepared picture into soft tokens, one `output`-wide row per 3 × 3 block of
// patches, in the text model's input space; the text encoder drives it through its VisionTower. Immutable
// after creation; not synchronised (the text encoder uses it from one context at a time).
class VisionModel {
  public:
    // Loads the tower of a model folder: "config.json" (its "vision_config" must describe exactly the
    // standard architecture, else EmbeddingError; read and decoding errors pass through) and
    // "vision.safetensors" (exactly the standard tensors, checked and converted by the weight store, whose
    // errors pass through). Works in 32-bit floats when `float32`, else bfloat16.
    VisionModel(const std::filesystem::path& directory, bool float32);

    // A tower of any sizes over a weight store built with `visionTensorShapes(dimensions)`.
    VisionModel(const VisionDimensions& dimensions, WeightStore weights, c10::ScalarType dtype);

    // The soft tokens of `image`: [softTokenCount, output] in `dtype()`, computed. Only the picture's own
    // patches are used; the budget's padding slots are ignored. Requires an image from
    // ImageProcessor.prepare.
    at::Tensor forward(const PreparedImage& image) const;

    // x / √(mean(x²) + eps) over the last axis in 32-bit floats, times the stored `name` + ".weight" when a
    // name is given; in x's type.
    at::Tensor rmsNorm(const at::Tensor& x, const std::optional<std::string>& name) const;

    // The two-axis rotary table of patch positions [1, n, 2] (column, row): the first half of each head
    // turns with the column, the second half with the row.
    RotaryTable rotary(const at::Tensor& positions) const;

    const VisionDimensions& dimensions() const { return dimensions_; }
    c10::ScalarType dtype() const { return dtype_; }
    const WeightStore& weights() const { return weights_; }

  private:
    struct Loaded;
    static Loaded load(const std::filesystem::path& directory, bool float32);
    explicit VisionModel(Loaded&& loaded);

    VisionDimensions dimensions_;
    c10::ScalarType dtype_;
    WeightStore weights_;
};

}  // namespace nimbret
