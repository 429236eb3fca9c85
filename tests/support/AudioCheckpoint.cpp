/*
 * Makes an audio tower's checkpoint from a seed: random tensors for each expected name and shape,
 * saved through a CheckpointFolder next to a fixed config block. The tensor's name, and failing
 * that its rank, picks the distribution it is drawn from. Tests can also take the tensors in
 * memory, without writing a folder.
 */
#include "support/AudioCheckpoint.h"

#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>

#include <cmath>

namespace nimbret::testsupport {
namespace {

bool endsWith(const std::string& name, const std::string& suffix) {
    return name.size() >= suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

nlohmann::ordered_json audioConfigBlock() {
    return {{"model_type", "gemma4_audio"},
            {"hidden_size", 1024},
            {"num_hidden_layers", 12},
            {"num_attention_heads", 8},
            {"attention_chunk_size", 12},
            {"attention_context_left", 13},
            {"attention_context_right", 0},
            {"conv_kernel_size", 5},
            {"output_proj_dims", 1536},
            {"subsampling_conv_channels", {128, 32}},
            {"use_clipped_linears", true},
            {"residual_weight", 0.5},
            {"rms_norm_eps", 1e-6},
            {"attention_logit_cap", 50.0},
            {"attention_invalid_logits_value", -1e9},
            {"gradient_clipping", 1e10},
            {"hidden_act", "silu"}};
}

// The hidden size must split evenly among the heads; here 16 over 2 heads gives 8 each.
AudioDimensions tinyAudioDimensions() {
    AudioDimensions d;
    d.hidden = 16;
    d.layers = 2;
    d.heads = 2;
    d.feedForward = 24;
    d.subsamplingChannels = {3, 2};
    d.outputProjection = 20;
    d.textHidden = 12;
    return d;
}

std::map<std::string, at::Tensor> randomAudioTensors(const AudioDimensions& dimensions, std::uint64_t seed,
                                                     at::ScalarType dtype) {
    // One generator serves every draw below, so the values depend on the order of the draws as
    // well as on the seed. An added, dropped or reordered tensor changes those after it.
    auto generator = at::make_generator<at::CPUGeneratorImpl>(seed);
    const auto options = at::TensorOptions().dtype(at::kFloat);
    auto normal = [&](at::IntArrayRef shape, double scale) {
        return at::randn(shape, generator, options) * scale;
    };
    // Gives a zero-dimensional tensor, so a clip bound is a scalar whatever shape is listed for
    // it.
    auto uniform = [&](double low, double high) {
        return at::rand({}, generator, options) * (high - low) + low;
    };
    std::map<std::string, at::Tensor> tensors;
    for (const AudioTensorShape& tensor : expectedAudioTensors(dimensions)) {
        const std::string& name = tensor.name;
        at::Tensor value;
        // The two ranges lie on opposite sides of zero, so a lower bound is always below its upper
        // bound.
        if (endsWith(name, "_min")) {
            value = uniform(-2.5, -0.8);
        } else if (endsWith(name, "_max")) {
            value = uniform(0.8, 2.5);
        } else if (endsWith(name, ".bias")) {
            value = normal(tensor.shape, 0.1);
        } else if (endsWith(name, "per_dim_scale")) {
            // Must be tested before the rank: a one-dimensional tensor of this name would
            // otherwise be centred on 1 instead of 0.
            value = normal(tensor.shape, 0.5);
        } else if (tensor.shape.size() == 1) {
            value = 1.0 + normal(tensor.shape, 0.2);  // norm weights
        } else {
            // Counts the inputs to one output as the product of all sizes but the first. A [32,
            // 16] matrix has 16, hence a standard deviation of 1/4; a [3, 2, 3, 3] kernel has 18.
            std::int64_t fanIn = 1;
            for (std::size_t i = 1; i < tensor.shape.size(); ++i) fanIn *= tensor.shape[i];
            value = normal(tensor.shape, 1.0 / std::sqrt(static_cast<double>(fanIn)));
        }
        // Values are drawn in float and converted last, so one seed gives the same tower in every
        // dtype, up to rounding.
        tensors.emplace(name, value.to(dtype));
    }
    return tensors;
}

std::map<std::string, StoredTensor> stored(const std::map<std::string, at::Tensor>& tensors) {
    std::map<std::string, StoredTensor> result;
    for (const auto& [name, tensor] : tensors) result.emplace(name, StoredTensor::of(tensor));
    return result;
}

void writeAudioTower(const CheckpointFolder& folder, std::uint64_t seed, at::ScalarType dtype,
                     const AudioDimensions& dimensions) {
    // Only the tensors follow the dimensions; the config block is the same for every size.
    folder.writeWeights("audio.safetensors", randomAudioTensors(dimensions, seed, dtype));
    folder.setConfigBlock("audio_config", audioConfigBlock());
}

}  // namespace nimbret::testsupport
