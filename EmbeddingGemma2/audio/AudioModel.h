#pragma once

#include <ATen/core/Tensor.h>
#include <c10/core/ScalarType.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <unordered_map>

#include "EmbeddingGemma2/audio/AudioDimensions.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"
#include "EmbeddingGemma2/weights/WeightStore.h"

namespace nimbret {

// The audio tower: log-mel frames of a clip (PreparedAudio) to soft tokens of the text model's input width.
// Two stride-2 convolutions, then layers of a half-weighted feed-forward block, chunked local attention (each
// frame sees itself and the 11 frames before it), a causal depthwise light convolution and a second
// half-weighted feed-forward block. Immutable after creation; not synchronised — one caller at a time (the
// text encoder's actor).
class AudioModel {
  public:
    // Loads the tower of a model folder: "config.json" must carry the one supported "audio_config" block and
    // "audio.safetensors" exactly the expected tensors (expectedAudioTensors), each of its expected shape in
    // bfloat16 or float32; else EmbeddingError (naming the tensor that is not as expected). Runs in float32
    // when `float32`, else in bfloat16. File, JSON syntax and safetensors errors propagate unchanged. On
    // return every weight is resident.
    AudioModel(const std::filesystem::path& directory, bool float32);

    // Builds a tower of any `dimensions` from tensors as read from a weights file, with the same name, shape
    // and element-type checks as the folder loader. `dtype` is kFloat or kBFloat16.
    AudioModel(const std::map<std::string, StoredTensor>& arrays, const AudioDimensions& dimensions,
               at::ScalarType dtype);

    AudioModel(const AudioModel&) = delete;
    AudioModel& operator=(const AudioModel&) = delete;

    // The soft tokens of a clip: [softTokenCount, textHidden] in dtype(), one row for each frame of the mask
    // at positions 0, 4, 8, … that is 1. Requires mask.size() ≥ 1 and features.size() == 128 × mask.size()
    // (the fields of a PreparedAudio); mask values are 0 or 1. Does not throw on valid input.
    at::Tensor forward(std::span<const float> features, std::span<const std::int32_t> mask) const;

    at::ScalarType dtype() const { return dtype_; }
    const AudioDimensions& dimensions() const { return dimensions_; }
    const WeightStore& weights() const { return weights_; }

  private:
    struct Clip {
        float inputMinimum, inputMaximum, outputMinimum, outputMaximum;
    };

    // The checked tensors of the weights file but the scalars, in a store; throws as the constructors do.
    static WeightStore storeOf(const std::map<std::string, StoredTensor>& arrays,
                               const AudioDimensions& dimensions, at::ScalarType dtype);

    const at::Tensor& weight(const std::string& name) const;
    at::Tensor linear(const at::Tensor& x, const std::string& name) const;
    at::Tensor clippedLinear(const at::Tensor& x, const std::string& name) const;
    at::Tensor norm(const at::Tensor& x, const std::string& name) const;
    at::Tensor feedForward(const at::Tensor& x, const std::string& prefix) const;
    at::Tensor attention(const at::Tensor& x, const std::string& prefix, const at::Tensor& frameMask) const;
    at::Tensor lightConvolution(const at::Tensor& x, const std::string& prefix) const;

    AudioDimensions dimensions_;
    at::ScalarType dtype_;
    // Every non-scalar tensor, its matrices held for their products as the other towers hold theirs.
    WeightStore weights_;
    // Bounds of each clipped linear, read once at load so that the forward pass reads no scalar tensor.
    std::unordered_map<std::string, Clip> clips_;
};

}  // namespace nimbret
