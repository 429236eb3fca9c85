/*
 * Turns the "text_config" block of a model's config.json into a checked TextConfiguration and
 * answers per-layer questions about it. `load` parses the file, decodes the block through the
 * Coders at the end and validates the result, so its caller never receives a refused
 * configuration. The per-layer getters look into the override map first and fall back to the
 * model-wide value. Decoding through the Coder alone does not validate.
 */
#include "EmbeddingGemma2/TextConfiguration.h"

#include <cstdio>
#include <set>

#include "EmbeddingGemma2/EmbeddingError.h"
#include "EmbeddingGemma2/ModelFiles.h"
#include "platform/files/FileSystem.h"

namespace nimbret {

namespace {

// The per-layer override key of `layer`: decimal, at least two digits.
std::string layerKey(std::int64_t layer) {
    // 24 bytes hold any 64-bit value: at most 20 characters with the sign, plus the terminator.
    // Layer 3 gives "03", layer 12 "12" and layer 100 "100".
    char text[24];
    std::snprintf(text, sizeof text, "%02lld", static_cast<long long>(layer));
    return text;
}

// Two lookups can miss, the layer's entry and the key inside it, and both give `fallback`. A layer
// may thus override one value and inherit the others.
std::int64_t overridden(const TextConfiguration& config, std::int64_t layer, const char* key,
                        std::int64_t fallback) {
    const auto entry = config.perLayerConfig.find(layerKey(layer));
    if (entry == config.perLayerConfig.end()) return fallback;
    const auto value = entry->second.find(key);
    return value == entry->second.end() ? fallback : value->second;
}

}  // namespace

// Only "text_config" is decoded; the other blocks of the file are ignored here.
TextConfiguration TextConfiguration::load(const std::filesystem::path& configFile) {
    const auto root = json::parse(files::system().readFile(configFile, maximumDescriptionBytes));
    auto config = json::required<TextConfiguration>(root, "text_config");
    config.validate();
    return config;
}

// Each failed check throws the same message, so the error does not tell which value was refused.
void TextConfiguration::validate() const {
    const auto unsupported = [] {
        throw EmbeddingError::invalid("Unsupported EmbeddingGemma 2 configuration");
    };
    if (modelType != "embedding_gemma2_text") unsupported();
    // One attention type per layer. Together with the check for at least one layer below, this
    // also rules out an empty list.
    if (static_cast<std::int64_t>(layerTypes.size()) != numHiddenLayers) unsupported();
    for (const auto& type : layerTypes) {
        if (type != "full_attention" && type != "sliding_attention") unsupported();
    }
    // A sliding window of 0 passes, whereas the other sizes in this check must be at least 1.
    if (hiddenSizePerLayerInput < 1 || hiddenSize < 1 || numHiddenLayers < 1 || numAttentionHeads < 1 ||
        numKeyValueHeads < 1 || slidingWindow < 0) {
        unsupported();
    }
    // Each attention type in use needs its rotary parameters. An entry for a type that no layer
    // uses is accepted, but must still pass the check at the end.
    for (const auto& type : layerTypes) {
        if (!ropeParameters.count(type)) unsupported();
    }
    if (embeddingDim != 768) unsupported();
    for (const auto& [type, rope] : ropeParameters) {
        // Written as !(x > 0) rather than x <= 0 so that NaN is refused as well.
        if (rope.ropeType != "default" || !(rope.ropeTheta > 0)) unsupported();
    }
}

// With an override {"03": {"head_dim": 512}}, layer 3 gives 512 and every other layer gives
// `headDim`.
std::int64_t TextConfiguration::headDimension(std::int64_t layer) const {
    return overridden(*this, layer, "head_dim", headDim);
}

std::int64_t TextConfiguration::keyValueHeads(std::int64_t layer) const {
    return overridden(*this, layer, "num_key_value_heads", numKeyValueHeads);
}

// This Coder also serves the values of the "rope_parameters" map in the configuration's own Coder
// below.
json::Json json::Coder<TextConfiguration::RopeConfiguration>::encode(
    const TextConfiguration::RopeConfiguration& value) {
    Json object = Json::object();
    put(object, "rope_theta", value.ropeTheta);
    put(object, "rope_type", value.ropeType);
    return object;
}

TextConfiguration::RopeConfiguration json::Coder<TextConfiguration::RopeConfiguration>::decode(
    const Json& value) {
    TextConfiguration::RopeConfiguration rope;
    rope.ropeTheta = required<float>(value, "rope_theta");
    rope.ropeType = required<std::string>(value, "rope_type");
    return rope;
}

json::Json json::Coder<TextConfiguration>::encode(const TextConfiguration& value) {
    Json object = Json::object();
    put(object, "model_type", value.modelType);
    put(object, "vocab_size", value.vocabSize);
    put(object, "hidden_size", value.hiddenSize);
    put(object, "intermediate_size", value.intermediateSize);
    put(object, "num_hidden_layers", value.numHiddenLayers);
    put(object, "num_attention_heads", value.numAttentionHeads);
    put(object, "num_key_value_heads", value.numKeyValueHeads);
    put(object, "head_dim", value.headDim);
    put(object, "hidden_size_per_layer_input", value.hiddenSizePerLayerInput);
    put(object, "embedding_dim", value.embeddingDim);
    put(object, "sliding_window", value.slidingWindow);
    put(object, "rms_norm_eps", value.rmsNormEps);
    put(object, "layer_types", value.layerTypes);
    put(object, "per_layer_config", value.perLayerConfig);
    put(object, "rope_parameters", value.ropeParameters);
    return object;
}

// No field falls back to a default in this function, "per_layer_config" included. The keys must
// match those that `encode` writes.
TextConfiguration json::Coder<TextConfiguration>::decode(const Json& value) {
    TextConfiguration config;
    config.modelType = required<std::string>(value, "model_type");
    config.vocabSize = required<std::int64_t>(value, "vocab_size");
    config.hiddenSize = required<std::int64_t>(value, "hidden_size");
    config.intermediateSize = required<std::int64_t>(value, "intermediate_size");
    config.numHiddenLayers = required<std::int64_t>(value, "num_hidden_layers");
    config.numAttentionHeads = required<std::int64_t>(value, "num_attention_heads");
    config.numKeyValueHeads = required<std::int64_t>(value, "num_key_value_heads");
    config.headDim = required<std::int64_t>(value, "head_dim");
    config.hiddenSizePerLayerInput = required<std::int64_t>(value, "hidden_size_per_layer_input");
    config.embeddingDim = required<std::int64_t>(value, "embedding_dim");
    config.slidingWindow = required<std::int64_t>(value, "sliding_window");
    config.rmsNormEps = required<float>(value, "rms_norm_eps");
    config.layerTypes = required<std::vector<std::string>>(value, "layer_types");
    // The outer key is the layer number as `layerKey` writes it, the inner key the name of the
    // overridden field. A key such as "3" would never be found, since the lookup asks for "03".
    config.perLayerConfig =
        required<std::map<std::string, std::map<std::string, std::int64_t>>>(value, "per_layer_config");
    config.ropeParameters =
        required<std::map<std::string, TextConfiguration::RopeConfiguration>>(value, "rope_parameters");
    return config;
}

}  // namespace nimbret
