#pragma once

// Seeded random vision towers for tests and benchmarks: the "vision_config" block of "config.json" and
// "vision.safetensors", at the standard sizes (what a model folder holds) or at tiny ones.

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include <ATen/core/Tensor.h>
#include <nlohmann/json.hpp>

#include "EmbeddingGemma2/vision/VisionModel.h"
#include "support/CheckpointFolder.h"

namespace nimbret::testsupport {

// Tiny tower sizes (32 wide, 2 layers of 2 heads of 16, 8-wide output) for tests of the forward pass.
VisionDimensions tinyVisionDimensions();

// The one "vision_config" block the tower accepts (with rms_norm_eps 1e-6).
nlohmann::ordered_json standardVisionConfig();

// Random weights for a tower of `dimensions`, by name, in `dtype`.
std::map<std::string, at::Tensor> randomVisionWeights(const VisionDimensions& dimensions, std::uint64_t seed,
                                                      at::ScalarType dtype = at::kFloat);

// Writes the standard "vision_config" into the folder's "config.json" (keeping its other blocks) and a
// full-size random "vision.safetensors" (bfloat16 unless `dtype` says otherwise). With `quantize`, every
// matrix is stored packed and the folder's "quantization.json" is replaced by one that lists the vision
// matrices (one description serves every tower of a folder, so quantise one tower per folder). Returns the
// weights as written before quantisation.
std::map<std::string, at::Tensor> writeVisionTower(const CheckpointFolder& folder, std::uint64_t seed,
                                                   at::ScalarType dtype = at::kBFloat16,
                                                   std::optional<Quantize> quantize = std::nullopt);

}  // namespace nimbret::testsupport
