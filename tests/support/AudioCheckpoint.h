#pragma once

// Seeded random audio towers: the "audio_config" block the tower accepts and "audio.safetensors" of any size
// (full size for model folders, tiny for the forward-pass tests).

#include <cstdint>
#include <map>
#include <string>

#include <ATen/core/Tensor.h>
#include <nlohmann/json.hpp>

#include "EmbeddingGemma2/audio/AudioDimensions.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"
#include "support/CheckpointFolder.h"

namespace nimbret::testsupport {

// The one "audio_config" block the audio tower's loader accepts.
nlohmann::ordered_json audioConfigBlock();

// Small sizes for a tower that runs in milliseconds but still has two layers, two heads and every kind of
// block.
AudioDimensions tinyAudioDimensions();

// Tensors in `dtype` for every expected name of `dimensions`, the same for the same seed, scaled so that
// activations stay near unit size; clip bounds are tight enough that some values are clipped.
std::map<std::string, at::Tensor> randomAudioTensors(const AudioDimensions& dimensions, std::uint64_t seed,
                                                     at::ScalarType dtype = at::kFloat);

// The same tensors as a weights file's reader hands them out.
std::map<std::string, StoredTensor> stored(const std::map<std::string, at::Tensor>& tensors);

// Writes a seeded random audio tower into `folder`: "audio.safetensors" in `dtype` and the "audio_config"
// block of "config.json". At full size (the default) the file is about 600 MB in bfloat16.
void writeAudioTower(const CheckpointFolder& folder, std::uint64_t seed, at::ScalarType dtype = at::kBFloat16,
                     const AudioDimensions& dimensions = AudioDimensions::standard());

}  // namespace nimbret::testsupport
