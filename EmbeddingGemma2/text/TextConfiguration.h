#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/json/Json.h"

namespace nimbret {

// The text model's configuration: the "text_config" object of a model folder's "config.json". Every key is
// required (JSON keys are the snake_case names noted beside the members).
struct TextConfiguration {
    struct RopeConfiguration {
        float ropeTheta = 0;   // "rope_theta", greater than 0
        std::string ropeType;  // "rope_type", "default"
    };

    std::string modelType;               // "model_type", "embedding_gemma2_text"
    std::int64_t vocabSize = 0;          // "vocab_size": V; token ids lie below it
    std::int64_t hiddenSize = 0;         // "hidden_size": H ≥ 1
    std::int64_t intermediateSize = 0;   // "intermediate_size": I, the feed-forward width
    std::int64_t numHiddenLayers = 0;    // "num_hidden_layers": N ≥ 1, the length of layerTypes
    std::int64_t numAttentionHeads = 0;  // "num_attention_heads": A ≥ 1
    std::int64_t numKeyValueHeads = 0;   // "num_key_value_heads": default key/value heads per layer, ≥ 1
    std::int64_t headDim = 0;            // "head_dim": default head dimension per layer
    std::int64_t hiddenSizePerLayerInput = 0;  // "hidden_size_per_layer_input": P ≥ 1
    std::int64_t embeddingDim = 0;             // "embedding_dim": E, 768
    std::int64_t slidingWindow = 0;            // "sliding_window": W ≥ 0
    float rmsNormEps = 0;                      // "rms_norm_eps"
    std::vector<std::string> layerTypes;       // "layer_types": "full_attention" or "sliding_attention"
    // "per_layer_config": layer index in at least two decimal digits ("00", "07", "12") -> overrides
    // ("head_dim", "num_key_value_heads"; other keys are ignored).
    std::map<std::string, std::map<std::string, std::int64_t>> perLayerConfig;
    // "rope_parameters": layer type -> rotary settings.
    std::map<std::string, RopeConfiguration> ropeParameters;

    // Reads `configFile` (read errors passed on), decodes its "text_config" (json::DecodingError passed on)
    // and validates it.
    static TextConfiguration load(const std::filesystem::path& configFile);

    // Throws EmbeddingError unless the configuration is one the text model runs.
    void validate() const;

    // Layer `layer`'s head dimension and key/value head count (its override, else the default).
    std::int64_t headDimension(std::int64_t layer) const;
    std::int64_t keyValueHeads(std::int64_t layer) const;
    bool isSliding(std::int64_t layer) const { return layerTypes.at(layer) == "sliding_attention"; }
};

template <>
struct json::Coder<TextConfiguration::RopeConfiguration> {
    static Json encode(const TextConfiguration::RopeConfiguration& value);
    static TextConfiguration::RopeConfiguration decode(const Json& value);
};

template <>
struct json::Coder<TextConfiguration> {
    static Json encode(const TextConfiguration& value);
    static TextConfiguration decode(const Json& value);
};

}  // namespace nimbret
