#pragma once

#include <cstddef>

namespace nimbret {

// The largest JSON description that the readers of a model folder accept (config.json, quantization.json,
// tokenizer.json and its configuration): the real tokenizer description is some 33 MB, the others a few KiB.
// A larger file is refused as a read failure before it is parsed.
inline constexpr std::size_t maximumDescriptionBytes = std::size_t{128} << 20;

// The names of a model folder's files.
namespace modelfiles {
inline constexpr char configuration[] = "config.json";  // a block per tower
inline constexpr char textWeights[] = "model.safetensors";
inline constexpr char visionWeights[] = "vision.safetensors";
inline constexpr char audioWeights[] = "audio.safetensors";
inline constexpr char quantization[] = "quantization.json";
inline constexpr char tokenizer[] = "tokenizer.json";
inline constexpr char tokenizerConfiguration[] = "tokenizer_config.json";
}  // namespace modelfiles

}  // namespace nimbret
