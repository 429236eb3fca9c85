/*
 * Supplies vision configurations and seeded random weights, and writes a full-size tower into a
 * checkpoint folder. The config block is fixed, while the tensors follow from a set of dimensions,
 * so the writer pairs the block with default dimensions only; tiny dimensions serve for weights
 * held in memory.
 */
#include "support/VisionCheckpoint.h"

namespace nimbret::testsupport {

VisionDimensions tinyVisionDimensions() {
    VisionDimensions d;
    d.hidden = 32;
    d.intermediate = 48;
    d.layers = 2;
    d.heads = 2;
    // Two heads of 16 make up the hidden width of 32.
    d.headDim = 16;
    d.positions = 64;
    d.output = 8;
    d.eps = 1e-6f;
    return d;
}

nlohmann::ordered_json standardVisionConfig() {
    return {{"model_type", "gemma4_vision"},
            {"hidden_size", 768},
            {"intermediate_size", 3072},
            {"num_hidden_layers", 16},
            {"num_attention_heads", 12},
            {"num_key_value_heads", 12},
            {"head_dim", 64},
            {"patch_size", 16},
            {"pooling_kernel_size", 3},
            {"position_embedding_size", 10240},
            {"rms_norm_eps", 1e-6},
            {"standardize", false},
            {"use_clipped_linears", false},
            {"rope_parameters", {{"rope_theta", 100.0}, {"rope_type", "axial"}}}};
}

std::map<std::string, at::Tensor> randomVisionWeights(const VisionDimensions& dimensions, std::uint64_t seed,
                                                      at::ScalarType dtype) {
    return randomWeights(visionTensorShapes(dimensions), seed, dtype);
}

std::map<std::string, at::Tensor> writeVisionTower(const CheckpointFolder& folder, std::uint64_t seed,
                                                   at::ScalarType dtype, std::optional<Quantize> quantize) {
    folder.setConfigBlock("vision_config", standardVisionConfig());
    // The default dimensions have to describe the same tower as the block just written, or the
    // tensors in the file would not fit its sizes.
    std::map<std::string, at::Tensor> weights = randomVisionWeights(VisionDimensions{}, seed, dtype);
    folder.writeWeights("vision.safetensors", weights, quantize);
    // Quantisation changes what is stored, so a test can compare the file's contents with these
    // values.
    return weights;
}

}  // namespace nimbret::testsupport
