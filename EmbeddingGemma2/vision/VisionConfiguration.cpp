/*
 * Reads the vision block of a model folder's configuration and decides whether the tower can run
 * it. A single field table drives both decoding and encoding. Loading only decodes; the caller has
 * to ask isSupported() before relying on the values, as VisionModel::load does.
 */
#include "EmbeddingGemma2/vision/VisionConfiguration.h"

#include "EmbeddingGemma2/base/ModelFiles.h"
#include "platform/files/FileSystem.h"
#include "platform/json/Fields.h"

namespace nimbret {

// The sizes are compared exactly because the tower runs with its own standard sizes, not with
// these values. The exception is `rmsNormEps`, which the model copies from here and which
// therefore may vary. The float comparison is exact too: 100 has an exact float representation.
bool VisionConfiguration::isSupported() const {
    return modelType == "gemma4_vision" && hiddenSize == 768 && intermediateSize == 3072 &&
           numHiddenLayers == 16 && numAttentionHeads == 12 && numKeyValueHeads == 12 && headDim == 64 &&
           patchSize == 16 && poolingKernelSize == 3 && positionEmbeddingSize == 10240 && !standardize &&
           !useClippedLinears && ropeParameters.ropeTheta == 100.0f && ropeParameters.ropeType == "axial";
}

// The whole file is parsed, with its size capped by `maximumDescriptionBytes`, and only the one
// block is decoded from it.
VisionConfiguration VisionConfiguration::load(const std::filesystem::path& directory) {
    return json::required<VisionConfiguration>(
        json::parse(files::system().readFile(directory / modelfiles::configuration, maximumDescriptionBytes)),
        "vision_config");
}

// Both directions of the coder walk this table, so a key cannot differ between reading and
// writing. A new member has to be added here as well, or it keeps its default after decoding.
constexpr auto visionConfigurationFields = std::tuple{
    json::field("model_type", &VisionConfiguration::modelType),
    json::field("hidden_size", &VisionConfiguration::hiddenSize),
    json::field("intermediate_size", &VisionConfiguration::intermediateSize),
    json::field("num_hidden_layers", &VisionConfiguration::numHiddenLayers),
    json::field("num_attention_heads", &VisionConfiguration::numAttentionHeads),
    json::field("num_key_value_heads", &VisionConfiguration::numKeyValueHeads),
    json::field("head_dim", &VisionConfiguration::headDim),
    json::field("patch_size", &VisionConfiguration::patchSize),
    json::field("pooling_kernel_size", &VisionConfiguration::poolingKernelSize),
    json::field("position_embedding_size", &VisionConfiguration::positionEmbeddingSize),
    json::field("rms_norm_eps", &VisionConfiguration::rmsNormEps),
    json::field("standardize", &VisionConfiguration::standardize),
    json::field("use_clipped_linears", &VisionConfiguration::useClippedLinears),
    json::field("rope_parameters", &VisionConfiguration::ropeParameters),
};

json::Json json::Coder<VisionConfiguration>::encode(const VisionConfiguration& value) {
    return encodeFields(value, visionConfigurationFields);
}

VisionConfiguration json::Coder<VisionConfiguration>::decode(const Json& json) {
    return decodeFields<VisionConfiguration>(json, visionConfigurationFields);
}

}  // namespace nimbret
