#include "EmbeddingGemma2/vision/VisionConfiguration.h"

#include "EmbeddingGemma2/ModelFiles.h"
#include "platform/files/FileSystem.h"

namespace nimbret {

bool VisionConfiguration::isSupported() const {
    return modelType == "gemma4_vision" && hiddenSize == 768 && intermediateSize == 3072 &&
           numHiddenLayers == 16 && numAttentionHeads == 12 && numKeyValueHeads == 12 && headDim == 64 &&
           patchSize == 16 && poolingKernelSize == 3 && positionEmbeddingSize == 10240 && !standardize &&
           !useClippedLinears && ropeParameters.ropeTheta == 100.0f && ropeParameters.ropeType == "axial";
}

VisionConfiguration VisionConfiguration::load(const std::filesystem::path& directory) {
    return json::required<VisionConfiguration>(
        json::parse(files::system().readFile(directory / "config.json", maximumDescriptionBytes)),
        "vision_config");
}

json::Json json::Coder<VisionConfiguration>::encode(const VisionConfiguration& value) {
    Json json = Json::object();
    put(json, "model_type", value.modelType);
    put(json, "hidden_size", value.hiddenSize);
    put(json, "intermediate_size", value.intermediateSize);
    put(json, "num_hidden_layers", value.numHiddenLayers);
    put(json, "num_attention_heads", value.numAttentionHeads);
    put(json, "num_key_value_heads", value.numKeyValueHeads);
    put(json, "head_dim", value.headDim);
    put(json, "patch_size", value.patchSize);
    put(json, "pooling_kernel_size", value.poolingKernelSize);
    put(json, "position_embedding_size", value.positionEmbeddingSize);
    put(json, "rms_norm_eps", value.rmsNormEps);
    put(json, "standardize", value.standardize);
    put(json, "use_clipped_linears", value.useClippedLinears);
    put(json, "rope_parameters", value.ropeParameters);
    return json;
}

VisionConfiguration json::Coder<VisionConfiguration>::decode(const Json& json) {
    VisionConfiguration c;
    c.modelType = required<std::string>(json, "model_type");
    c.hiddenSize = required<std::int64_t>(json, "hidden_size");
    c.intermediateSize = required<std::int64_t>(json, "intermediate_size");
    c.numHiddenLayers = required<std::int64_t>(json, "num_hidden_layers");
    c.numAttentionHeads = required<std::int64_t>(json, "num_attention_heads");
    c.numKeyValueHeads = required<std::int64_t>(json, "num_key_value_heads");
    c.headDim = required<std::int64_t>(json, "head_dim");
    c.patchSize = required<std::int64_t>(json, "patch_size");
    c.poolingKernelSize = required<std::int64_t>(json, "pooling_kernel_size");
    c.positionEmbeddingSize = required<std::int64_t>(json, "position_embedding_size");
    c.rmsNormEps = required<float>(json, "rms_norm_eps");
    c.standardize = required<bool>(json, "standardize");
    c.useClippedLinears = required<bool>(json, "use_clipped_linears");
    c.ropeParameters = required<TextConfiguration::RopeConfiguration>(json, "rope_parameters");
    return c;
}

}  // namespace nimbret
