/*
 * Builds text-model configurations and turns them into checkpoint folders of reproducible random
 * weights. One configuration feeds both the config block and, through the model's own shape table,
 * the tensors, so the two agree. Weights are drawn from the seed first, then converted and
 * renamed, and any quantisation happens as the file is written.
 */
#include "support/TextCheckpoint.h"

#include <ATen/ATen.h>

#include "EmbeddingGemma2/text/TextModel.h"

namespace nimbret::testsupport {

TextConfiguration tinyTextConfiguration() {
    TextConfiguration config;
    config.modelType = "embedding_gemma2_text";
    config.vocabSize = 512;
    config.hiddenSize = 64;
    config.intermediateSize = 128;
    config.numHiddenLayers = 2;
    config.numAttentionHeads = 4;
    config.numKeyValueHeads = 2;
    config.headDim = 16;
    config.hiddenSizePerLayerInput = 64;
    config.embeddingDim = 768;
    config.slidingWindow = 2;
    config.rmsNormEps = 1e-6f;
    config.layerTypes = {"sliding_attention", "full_attention"};
    // Layer 1 trades two key/value heads of 16 for one of 32: the key/value width stays 32, while
    // the four query heads grow from 64 to 128 in total.
    config.perLayerConfig = {{"01", {{"head_dim", 32}, {"num_key_value_heads", 1}}}};
    config.ropeParameters = {{"sliding_attention", {10000.0f, "default"}},
                             {"full_attention", {1000000.0f, "default"}}};
    return config;
}

TextConfiguration benchTextConfiguration() {
    TextConfiguration config = tinyTextConfiguration();
    config.vocabSize = 262144;
    config.hiddenSize = 512;
    config.intermediateSize = 2048;
    config.numHiddenLayers = 24;
    config.numAttentionHeads = 4;
    config.numKeyValueHeads = 1;
    config.headDim = 256;
    config.hiddenSizePerLayerInput = 256;
    config.slidingWindow = 128;
    // Both lists come filled from the tiny configuration: its override would still reshape layer
    // 1, and its two layer types would precede the 24 pushed below.
    config.perLayerConfig.clear();
    config.layerTypes.clear();
    // Layers 5, 11, 17 and 23 get full attention, so the stack ends on one.
    for (int i = 0; i < 24; ++i)
        config.layerTypes.push_back(i % 6 == 5 ? "full_attention" : "sliding_attention");
    return config;
}

std::map<std::string, at::Tensor> textWeights(const TextConfiguration& config, std::uint64_t seed) {
    return randomWeights(TextModel::weightShapes(config), seed, at::kFloat);
}

CheckpointFolder writeTextCheckpoint(const std::filesystem::path& folder, const TextConfiguration& config,
                                     const TextCheckpointOptions& options) {
    CheckpointFolder checkpoint(folder);
    checkpoint.setConfigBlock("text_config", json::encode(config));
    std::map<std::string, at::Tensor> named;
    for (const auto& [name, tensor] : textWeights(config, options.seed)) {
        named.emplace(options.prefix + name, tensor.to(options.dtype));
    }
    checkpoint.writeWeights("model.safetensors", named, options.quantize, options.prefix);
    return checkpoint;
}

}  // namespace nimbret::testsupport
