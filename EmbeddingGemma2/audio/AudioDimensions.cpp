/*
 * Derives the name and shape of each tensor in the audio tower's weights file from the tower's
 * sizes. A single walk over a layer, `visitLayer`, feeds both public functions, so the list of
 * tensors and the list of clipped linears cannot drift apart. AudioModel checks a file against the
 * first list and reads clip bounds by the second.
 */
#include "EmbeddingGemma2/audio/AudioDimensions.h"

namespace nimbret {
namespace {

// AudioModel pads the time axis by 4, this width minus 1, to keep the convolution causal; the two
// values must change together.
constexpr std::int64_t lightConvolutionWidth = 5;
// The suffixes of a clipped linear's four scalars. AudioModel appends the same ones to look the
// bounds up.
const std::array<const char*, 4> clipBounds{".input_min", ".input_max", ".output_min", ".output_max"};

std::string layerPrefix(std::int64_t layer) {
    return "audio_tower.layers." + std::to_string(layer) + ".";
}

// Calls `clipped(name, shape)` for each clipped linear of a layer and `plain(name, shape)` for every other
// tensor of it, in file-table order.
template <class Clipped, class Plain>
void visitLayer(const AudioDimensions& d, std::int64_t layer, Clipped clipped, Plain plain) {
    const std::string p = layerPrefix(layer);
    const std::int64_t h = d.hidden;
    // Matrix shapes are [outputs, inputs]: the first linear widens from h to `feedForward`, the
    // second narrows back.
    for (const char* f : {"feed_forward1.", "feed_forward2."}) {
        clipped(p + f + "ffw_layer_1", std::vector<std::int64_t>{d.feedForward, h});
        clipped(p + f + "ffw_layer_2", std::vector<std::int64_t>{h, d.feedForward});
        plain(p + f + "pre_layer_norm.weight", std::vector<std::int64_t>{h});
        plain(p + f + "post_layer_norm.weight", std::vector<std::int64_t>{h});
    }
    for (const char* projection : {"q_proj", "k_proj", "v_proj", "post"}) {
        clipped(p + "self_attn." + projection, std::vector<std::int64_t>{h, h});
    }
    plain(p + "self_attn.relative_k_proj.weight", std::vector<std::int64_t>{h, h});
    // One value per dimension of a head, shared by all heads: 1024 / 8 = 128 at standard sizes.
    plain(p + "self_attn.per_dim_scale", std::vector<std::int64_t>{d.headDimension()});
    // Twice as many outputs as inputs, because the forward pass uses one half as the gate of the
    // other.
    clipped(p + "lconv1d.linear_start", std::vector<std::int64_t>{2 * h, h});
    clipped(p + "lconv1d.linear_end", std::vector<std::int64_t>{h, h});
    // Depthwise: one filter per channel, hence a single input channel in the middle.
    plain(p + "lconv1d.depthwise_conv1d.weight", std::vector<std::int64_t>{h, 1, lightConvolutionWidth});
    for (const char* norm : {"lconv1d.pre_layer_norm.weight", "lconv1d.conv_norm.weight",
                             "norm_pre_attn.weight", "norm_post_attn.weight", "norm_out.weight"}) {
        plain(p + norm, std::vector<std::int64_t>{h});
    }
}

}  // namespace

std::vector<AudioTensorShape> expectedAudioTensors(const AudioDimensions& d) {
    const auto [c0, c1] = d.subsamplingChannels;
    std::vector<AudioTensorShape> tensors = {
        {"audio_tower.subsample_conv_projection.layer0.conv.weight", {c0, 1, 3, 3}},
        {"audio_tower.subsample_conv_projection.layer0.norm.weight", {c0}},
        {"audio_tower.subsample_conv_projection.layer1.conv.weight", {c1, c0, 3, 3}},
        {"audio_tower.subsample_conv_projection.layer1.norm.weight", {c1}},
        {"audio_tower.subsample_conv_projection.input_proj_linear.weight", {d.hidden, d.subsampledWidth()}},
        {"audio_tower.output_proj.weight", {d.outputProjection, d.hidden}},
        {"audio_tower.output_proj.bias", {d.outputProjection}},
        {"embed_audio.embedding_projection.weight", {d.textHidden, d.outputProjection}},
    };
    auto plain = [&](std::string name, std::vector<std::int64_t> shape) {
        tensors.push_back({std::move(name), std::move(shape)});
    };
    // One clipped linear becomes five tensors, its matrix and four scalars. A layer has 10 of them
    // and 12 plain tensors, so 10 × 5 + 12 = 62.
    auto clipped = [&](const std::string& name, std::vector<std::int64_t> shape) {
        tensors.push_back({name + ".linear.weight", std::move(shape)});
        for (const char* bound : clipBounds) tensors.push_back({name + bound, {}});
    };
    for (std::int64_t layer = 0; layer < d.layers; ++layer) visitLayer(d, layer, clipped, plain);
    return tensors;
}

// Uses the walk for its names alone and ignores shapes and plain tensors. Ten names per layer give
// 120 at standard sizes.
std::vector<std::string> audioClippedLinears(const AudioDimensions& d) {
    std::vector<std::string> names;
    for (std::int64_t layer = 0; layer < d.layers; ++layer) {
        visitLayer(
            d, layer,
            [&](const std::string& name, const std::vector<std::int64_t>&) { names.push_back(name); },
            [](const std::string&, const std::vector<std::int64_t>&) {});
    }
    return names;
}

}  // namespace nimbret
