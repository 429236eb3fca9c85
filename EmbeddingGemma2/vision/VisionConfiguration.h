#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "EmbeddingGemma2/text/TextConfiguration.h"
#include "platform/json/Json.h"

namespace nimbret {

// The "vision_config" block of a model folder's "config.json"; each member's JSON key is given beside it.
// Every key is required. The tower accepts exactly one architecture (see `isSupported`).
struct VisionConfiguration {
    std::string modelType;                   // "model_type"
    std::int64_t hiddenSize = 0;             // "hidden_size"
    std::int64_t intermediateSize = 0;       // "intermediate_size"
    std::int64_t numHiddenLayers = 0;        // "num_hidden_layers"
    std::int64_t numAttentionHeads = 0;      // "num_attention_heads"
    std::int64_t numKeyValueHeads = 0;       // "num_key_value_heads"
    std::int64_t headDim = 0;                // "head_dim"
    std::int64_t patchSize = 0;              // "patch_size"
    std::int64_t poolingKernelSize = 0;      // "pooling_kernel_size"
    std::int64_t positionEmbeddingSize = 0;  // "position_embedding_size"
    float rmsNormEps = 0;                    // "rms_norm_eps": any value, the epsilon of every normalisation
    bool standardize = false;                // "standardize"
    bool useClippedLinears = false;          // "use_clipped_linears"
    TextConfiguration::RopeConfiguration ropeParameters;  // "rope_parameters"

    // The one architecture the tower runs: "gemma4_vision", 768 wide, 3072 intermediate, 16 layers of 12
    // heads of 64 (12 key/value heads), 16-pixel patches pooled 3 × 3, 10240 positions, no standardisation,
    // no clipped linears, rotary embedding "axial" with base 100. `rmsNormEps` is not compared.
    bool isSupported() const;

    // Reads "config.json" of `directory` and decodes its "vision_config". Read failures throw
    // std::runtime_error, syntax errors nlohmann's parse error, missing keys or wrong types
    // json::DecodingError; the values are not checked here.
    static VisionConfiguration load(const std::filesystem::path& directory);
};

template <>
struct json::Coder<VisionConfiguration> {
    static Json encode(const VisionConfiguration& value);
    static VisionConfiguration decode(const Json& json);
};

}  // namespace nimbret
