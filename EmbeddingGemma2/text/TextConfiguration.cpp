/*
 * Loads the text model's settings from JSON, refuses any the model cannot run, and answers
 * per-layer questions about attention sizes. Loading parses the file, decodes its "text_config"
 * object through the field tables at the end, then validates, so a configuration that was loaded
 * has passed the checks. One built or decoded another way has not, until `validate` is called. The
 * per-layer lookups consult the override map first and fall back to the model-wide default.
 */
#include "EmbeddingGemma2/text/TextConfiguration.h"

#include <cstdio>
#include <set>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/base/ModelFiles.h"
#include "platform/files/FileSystem.h"
#include "platform/json/Fields.h"

namespace nimbret {

namespace {

// The per-layer override key of `layer`: decimal, at least two digits.
std::string layerKey(std::int64_t layer) {
    // The longest 64-bit value takes 20 characters with its sign, so 24 leaves room for the
    // terminator. Layer 7 gives "07", layer 12 "12" and layer 100 "100".
    char text[24];
    std::snprintf(text, sizeof text, "%02lld", static_cast<long long>(layer));
    return text;
}

// Falls back when either the layer or the key inside its entry is missing, so an entry may
// override just one setting. The value is returned unchecked; `TextModel::weightShapes` rejects
// unusable head sizes and counts.
std::int64_t overridden(const TextConfiguration& config, std::int64_t layer, const char* key,
                        std::int64_t fallback) {
    const auto entry = config.perLayerConfig.find(layerKey(layer));
    if (entry == config.perLayerConfig.end()) return fallback;
    const auto value = entry->second.find(key);
    return value == entry->second.end() ? fallback : value->second;
}

}  // namespace

TextConfiguration TextConfiguration::load(const std::filesystem::path& configFile) {
    const auto root = json::parse(files::system().readFile(configFile, maximumDescriptionBytes));
    auto config = json::required<TextConfiguration>(root, "text_config");
    config.validate();
    return config;
}

void TextConfiguration::validate() const {
    const auto unsupported = [] {
        throw EmbeddingError::invalid("Unsupported EmbeddingGemma 2 configuration");
    };
    if (modelType != "embedding_gemma2_text") unsupported();
    // `TextModel::pass` indexes `layerTypes` by layer number without a bounds check, so the
    // lengths must agree.
    if (static_cast<std::int64_t>(layerTypes.size()) != numHiddenLayers) unsupported();
    for (const auto& type : layerTypes) {
        if (type != "full_attention" && type != "sliding_attention") unsupported();
    }
    if (hiddenSizePerLayerInput < 1 || hiddenSize < 1 || numHiddenLayers < 1 || numAttentionHeads < 1 ||
        numKeyValueHeads < 1 || slidingWindow < 0) {
        unsupported();
    }
    // The forward pass looks up the rotary settings by layer type with `at`, which would throw
    // std::out_of_range for a missing one.
    for (const auto& type : layerTypes) {
        if (!ropeParameters.count(type)) unsupported();
    }
    // `TextModel` cuts embeddings to at most 768 values, so the projection must be that wide.
    if (embeddingDim != 768) unsupported();
    for (const auto& [type, rope] : ropeParameters) {
        // Written as a negated comparison so that NaN is refused too. Entries that no layer uses
        // are checked as well.
        if (rope.ropeType != "default" || !(rope.ropeTheta > 0)) unsupported();
    }
}

std::int64_t TextConfiguration::headDimension(std::int64_t layer) const {
    return overridden(*this, layer, "head_dim", headDim);
}

std::int64_t TextConfiguration::keyValueHeads(std::int64_t layer) const {
    return overridden(*this, layer, "num_key_value_heads", numKeyValueHeads);
}

constexpr auto ropeFields = std::tuple{
    json::field("rope_theta", &TextConfiguration::RopeConfiguration::ropeTheta),
    json::field("rope_type", &TextConfiguration::RopeConfiguration::ropeType),
};

json::Json json::Coder<TextConfiguration::RopeConfiguration>::encode(
    const TextConfiguration::RopeConfiguration& value) {
    return encodeFields(value, ropeFields);
}

TextConfiguration::RopeConfiguration json::Coder<TextConfiguration::RopeConfiguration>::decode(
    const Json& value) {
    return decodeFields<TextConfiguration::RopeConfiguration>(value, ropeFields);
}

// Encoding and decoding share this table, so a new member needs a row here to be read or written.
constexpr auto textConfigurationFields = std::tuple{
    json::field("model_type", &TextConfiguration::modelType),
    json::field("vocab_size", &TextConfiguration::vocabSize),
    json::field("hidden_size", &TextConfiguration::hiddenSize),
    json::field("intermediate_size", &TextConfiguration::intermediateSize),
    json::field("num_hidden_layers", &TextConfiguration::numHiddenLayers),
    json::field("num_attention_heads", &TextConfiguration::numAttentionHeads),
    json::field("num_key_value_heads", &TextConfiguration::numKeyValueHeads),
    json::field("head_dim", &TextConfiguration::headDim),
    json::field("hidden_size_per_layer_input", &TextConfiguration::hiddenSizePerLayerInput),
    json::field("embedding_dim", &TextConfiguration::embeddingDim),
    json::field("sliding_window", &TextConfiguration::slidingWindow),
    json::field("rms_norm_eps", &TextConfiguration::rmsNormEps),
    json::field("layer_types", &TextConfiguration::layerTypes),
    json::field("per_layer_config", &TextConfiguration::perLayerConfig),
    json::field("rope_parameters", &TextConfiguration::ropeParameters),
};

json::Json json::Coder<TextConfiguration>::encode(const TextConfiguration& value) {
    return encodeFields(value, textConfigurationFields);
}

TextConfiguration json::Coder<TextConfiguration>::decode(const Json& value) {
    return decodeFields<TextConfiguration>(value, textConfigurationFields);
}

}  // namespace nimbret
