/*
 * Loads the audio tower and turns a clip's mel frames into soft tokens. Loading checks the
 * configuration first, then the names, shapes and element types of all tensors, and only then
 * builds the weight store and the table of clip bounds. In `forward` the frames and their mask
 * travel together: both are halved in time by each convolution, then the mask limits attention and
 * finally picks the output rows. Weights are found by names put together on the way, which must
 * match those of expectedAudioTensors. Matrix products run in the tower's own type, while
 * normalisation and attention scores use float32.
 */
#include "EmbeddingGemma2/audio/AudioModel.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cmath>
#include <numbers>
#include <set>

#include <nlohmann/json.hpp>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/base/ModelFiles.h"
#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"
#include "platform/files/FileSystem.h"

namespace nimbret {
namespace {

constexpr std::int64_t blockFrames = 12;    // query frames per attention block
constexpr std::int64_t pastFrames = 12;     // frames before a block that its key window holds
constexpr std::int64_t contextFrames = 12;  // a frame attends to itself and the 11 frames before it
// 24 positions per window, moved on by 12 per block, so neighbouring windows overlap by half.
constexpr std::int64_t windowFrames = blockFrames + pastFrames;
constexpr std::int64_t causalPadding = 4;  // light convolution width 5, causal
constexpr double normEpsilon = 1e-6;
constexpr double guardLimit = 1e10;
constexpr double logitCap = 50.0;
constexpr double invalidLogit = -1e9;
constexpr double residualWeight = 0.5;
// About 1.3133 / 0.6931 = 1.895.
const double keyScale = std::log1p(std::numbers::e) / std::numbers::ln2;  // softplus(1) / ln 2

bool supportedType(ElementType type) {
    return type == ElementType::float32 || type == ElementType::bfloat16;
}

// Keeps the squares taken by the following normalisation finite: (1e10)² = 1e20 is far below the
// float32 limit of about 3.4e38, even summed over a frame. Infinities become ±1e10; NaN passes
// through.
at::Tensor guard(const at::Tensor& x) {
    return at::clamp(x, -guardLimit, guardLimit);
}

// RMS normalisation over the last axis in float32, optionally centred and weighted, cast back to x's type.
at::Tensor normalise(const at::Tensor& x, const at::Tensor* weight, bool centred) {
    // The epsilon sits inside the root, so an all-zero vector stays zero instead of dividing by
    // zero. Unweighted, [3, 4] has mean square 12.5 and becomes about [0.85, 1.13].
    at::Tensor y = x.to(at::kFloat);
    if (centred) y = y - y.mean(-1, true);
    y = y * at::rsqrt(y.square().mean(-1, true) + normEpsilon);
    if (weight != nullptr) y = y * weight->to(at::kFloat);
    return y.to(x.scalar_type());
}

// [d × τ_0 … d × τ_{n−1} as sines, then as cosines] for the distances d = pastFrames … 0, in float32.
at::Tensor relativeSinusoid(std::int64_t width) {
    // `width` must be even, or the result has one column too few, and at least 4, since the factor
    // divides by half − 1.
    const std::int64_t half = width / 2;
    const float factor = static_cast<float>(std::log(1e4) / static_cast<double>(half - 1));
    // Falls geometrically from 1 at index 0 to 1e-4 at index half − 1.
    at::Tensor timescales = at::exp(at::arange(half, at::kFloat) * -factor);
    // The end is exclusive, so this gives 12, 11, … 0: 13 rows, the nearest distance last.
    at::Tensor distances = at::arange(pastFrames, -1, -1, at::kFloat);
    at::Tensor angles = distances.unsqueeze(1) * timescales.unsqueeze(0);
    return at::cat({at::sin(angles), at::cos(angles)}, 1);
}

// "audio_config" of config.json must carry exactly these values, checked in this order.
void requireSupportedConfiguration(const nlohmann::json& root) {
    // Always throws, so the code after a failed test never runs and may rely on the tested
    // property.
    auto refuse = [] { throw EmbeddingError::invalid("Unsupported audio configuration"); };
    if (!root.is_object()) refuse();
    auto block = root.find("audio_config");
    if (block == root.end() || !block->is_object()) refuse();
    auto field = [&](const char* key) -> const nlohmann::json& {
        auto it = block->find(key);
        if (it == block->end()) refuse();
        return *it;
    };
    // Stricter than `number` below: 1024.0 is refused here, while `number` takes both 50 and 50.0.
    auto integer = [&](const char* key, std::int64_t value) {
        const nlohmann::json& v = field(key);
        if (!v.is_number_integer() || v.get<std::int64_t>() != value) refuse();
    };
    auto number = [&](const char* key, double value) {
        const nlohmann::json& v = field(key);
        if (!v.is_number() || v.get<double>() != value) refuse();
    };
    auto text = [&](const char* key, const char* value) {
        const nlohmann::json& v = field(key);
        if (!v.is_string() || v.get<std::string>() != value) refuse();
    };
    // The forward pass works from the constants at the top and from AudioDimensions, not from
    // these values. A changed block length, cap, epsilon, guard limit or residual weight must
    // therefore be changed here as well.
    text("model_type", "gemma4_audio");
    integer("hidden_size", 1024);
    integer("num_hidden_layers", 12);
    integer("num_attention_heads", 8);
    integer("attention_chunk_size", 12);
    integer("attention_context_left", 13);
    integer("attention_context_right", 0);
    integer("conv_kernel_size", 5);
    integer("output_proj_dims", 1536);
    const nlohmann::json& channels = field("subsampling_conv_channels");
    // The tests run from left to right: the array's size and element types are known before any
    // element is read as an integer.
    if (!channels.is_array() || channels.size() != 2 || !channels[0].is_number_integer() ||
        !channels[1].is_number_integer() || channels[0].get<std::int64_t>() != 128 ||
        channels[1].get<std::int64_t>() != 32) {
        refuse();
    }
    const nlohmann::json& clipped = field("use_clipped_linears");
    if (!clipped.is_boolean() || !clipped.get<bool>()) refuse();
    number("residual_weight", 0.5);
    number("rms_norm_eps", 1e-6);
    number("attention_logit_cap", 50);
    number("attention_invalid_logits_value", -1e9);
    number("gradient_clipping", 1e10);
    text("hidden_act", "silu");
}

// The configuration is checked before the weights are read, so an unsupported folder fails without
// loading the large file.
std::map<std::string, StoredTensor> readTowerFiles(const std::filesystem::path& directory) {
    // A syntax error is nlohmann's parse_error, passed on as it is.
    requireSupportedConfiguration(nlohmann::json::parse(
        files::system().readFile(directory / modelfiles::configuration, maximumDescriptionBytes)));
    return readSafetensors(directory / modelfiles::audioWeights).tensors;
}

}  // namespace

// Delegates to the constructor below; the tensors read from the folder live until that one has
// finished.
AudioModel::AudioModel(const std::filesystem::path& directory, bool float32)
    : AudioModel(readTowerFiles(directory), AudioDimensions::standard(),
                 float32 ? at::kFloat : at::kBFloat16) {}

// `storeOf` runs in the initialiser list and throws on any mismatch, so the lookups in the body
// find each bound, and as a scalar, which `item` needs.
AudioModel::AudioModel(const std::map<std::string, StoredTensor>& arrays, const AudioDimensions& dimensions,
                       at::ScalarType dtype)
    : dimensions_(dimensions), dtype_(dtype), weights_(storeOf(arrays, dimensions, dtype)) {
    for (const std::string& name : audioClippedLinears(dimensions_)) {
        auto bound = [&](const char* suffix) {
            return arrays.at(name + suffix).values.to(at::kFloat).item<float>();
        };
        // The order of the four values follows the fields of Clip.
        clips_.emplace(
            name, Clip{bound(".input_min"), bound(".input_max"), bound(".output_min"), bound(".output_max")});
    }
}

WeightStore AudioModel::storeOf(const std::map<std::string, StoredTensor>& arrays,
                                const AudioDimensions& dimensions, at::ScalarType dtype) {
    const std::vector<AudioTensorShape> expected = expectedAudioTensors(dimensions);
    std::set<std::string> expectedNames;
    for (const AudioTensorShape& tensor : expected) expectedNames.insert(tensor.name);
    // Equal counts plus every name expected means equal sets. With one tensor missing and a
    // foreign one in its place the counts agree, and the loop finds the foreign name.
    bool sameNames = arrays.size() == expectedNames.size();
    for (auto it = arrays.begin(); sameNames && it != arrays.end(); ++it)
        sameNames = expectedNames.count(it->first);
    if (!sameNames) throw EmbeddingError::invalid("Audio weight keys mismatch");

    // Every tensor is checked before any is converted, so a bad file costs no conversion work.
    for (const AudioTensorShape& tensor : expected) {
        const StoredTensor& array = arrays.at(tensor.name);
        if (array.values.sizes() != at::IntArrayRef(tensor.shape) || !supportedType(array.type)) {
            throw EmbeddingError::invalid("Unsupported audio tensor: " + tensor.name);
        }
    }
    // The scalars are the clips' bounds, read apart; the store holds every other tensor, and multiplies by
    // its matrices as the other towers' stores do. The tower's weights are never quantised.
    std::map<std::string, StoredTensor> tensors;
    std::map<std::string, WeightStore::Shape> shapes;
    for (const AudioTensorShape& tensor : expected) {
        // An empty shape marks a scalar; the constructor reads those from `arrays` into `clips_`.
        if (tensor.shape.empty()) continue;
        tensors.emplace(tensor.name, arrays.at(tensor.name));
        shapes.emplace(tensor.name, tensor.shape);
    }
    return WeightStore(tensors, shapes, std::nullopt, dtype, WeightStore::matrices(shapes));
}

const at::Tensor& AudioModel::weight(const std::string& name) const {
    return weights_.value(name);
}

// `name` comes without ".weight". The one bias of the tower, that of output_proj, is added by
// `forward`.
at::Tensor AudioModel::linear(const at::Tensor& x, const std::string& name) const {
    return weights_.linear(x, name + ".weight");
}

// `name` comes without ".linear.weight", as audioClippedLinears lists it; `at` throws for a linear
// that has no bounds.
at::Tensor AudioModel::clippedLinear(const at::Tensor& x, const std::string& name) const {
    const Clip& clip = clips_.at(name);
    at::Tensor y =
        weights_.linear(at::clamp(x, clip.inputMinimum, clip.inputMaximum), name + ".linear.weight");
    return at::clamp(y, clip.outputMinimum, clip.outputMaximum);
}

at::Tensor AudioModel::norm(const at::Tensor& x, const std::string& name) const {
    return normalise(x, &weight(name + ".weight"), false);
}

// The residual adds half of the block's result to the unguarded input; the guards apply only to
// what enters a normalisation.
at::Tensor AudioModel::feedForward(const at::Tensor& x, const std::string& f) const {
    at::Tensor h = norm(guard(x), f + "pre_layer_norm");
    h = at::silu(clippedLinear(h, f + "ffw_layer_1"));
    h = clippedLinear(h, f + "ffw_layer_2");
    h = norm(guard(h), f + "post_layer_norm");
    return x + residualWeight * h;
}

// Chunked local attention over [1, T, hidden]: blocks of 12 query frames, each against a window of the 12
// frames before the block and the block itself, with relative-position logits and a soft cap.
at::Tensor AudioModel::attention(const at::Tensor& x, const std::string& s,
                                 const at::Tensor& frameMask) const {
    const std::int64_t frames = x.size(1);
    const std::int64_t heads = dimensions_.heads;
    const std::int64_t depth = dimensions_.headDimension();
    // Rounds up: 30 frames give (30 + 11) / 12 = 3 blocks, the last one filled up with 6 empty
    // query positions.
    const std::int64_t blocks = (frames + blockFrames - 1) / blockFrames;
    // The division by ln 2 cancels softplus(0) = ln 2 in the next step but one, so a per_dim_scale
    // of 0 leaves the plain 1 / √depth.
    const double queryScale = 1.0 / std::sqrt(static_cast<double>(depth)) / std::numbers::ln2;

    at::Tensor q = clippedLinear(x, s + "q_proj").to(at::kFloat).view({1, frames, heads, depth});
    q = q * queryScale * at::softplus(weight(s + "per_dim_scale").to(at::kFloat));
    at::Tensor k = clippedLinear(x, s + "k_proj").to(at::kFloat).view({1, frames, heads, depth}) * keyScale;
    at::Tensor v = clippedLinear(x, s + "v_proj").to(at::kFloat).view({1, frames, heads, depth});

    // [1, heads, blocks, 12, depth]
    at::Tensor queries = at::constant_pad_nd(q, {0, 0, 0, 0, 0, blocks * blockFrames - frames})
                             .view({1, blocks, blockFrames, heads, depth})
                             .permute({0, 3, 1, 2, 4});
    // Block b's window is padded positions 12b … 12b + 23, frames 12b − 12 … 12b + 11: [1, blocks, heads,
    // depth, 24].
    auto windows = [&](const at::Tensor& t) {
        // Padding pairs run from the last axis backwards, so the final pair pads time: 12 before
        // and 11 after. This yields exactly `blocks` windows: 30 frames become 53 positions, and
        // (53 − 24) / 12 + 1 = 3.
        return at::constant_pad_nd(t, {0, 0, 0, 0, pastFrames, blockFrames - 1})
            .unfold(1, windowFrames, blockFrames);
    };
    at::Tensor keys = windows(k).permute({0, 2, 1, 3, 4});    // [1, heads, blocks, depth, 24]
    at::Tensor values = windows(v).permute({0, 2, 1, 4, 3});  // [1, heads, blocks, 24, depth]

    // Rows for the distances 12 … 0: [13, heads, depth].
    at::Tensor relative = linear(relativeSinusoid(dimensions_.hidden).to(dtype_), s + "relative_k_proj")
                              .to(at::kFloat)
                              .view({pastFrames + 1, heads, depth});

    at::Tensor content = at::matmul(queries, keys);  // [1, heads, blocks, 12, 24]
    // Gives 13 scores per query row, one per distance. After the re-cut below, entry k of row r
    // sits at 25r + k = 24r + (r + k), hence in key slot r + k. For r = 2, k = 12 (distance 0)
    // that is slot 14, the query's own frame.
    at::Tensor position = at::einsum("bhnrd,khd->bhnrk", {queries, relative});
    // Key slot c of query row r takes relative row c − r (distance 12 − (c − r)) when 0 ≤ c − r ≤ 12, else 0:
    // pad each row to 25, run the rows together and cut them again at 24.
    position = at::constant_pad_nd(position, {0, windowFrames + 1 - (pastFrames + 1)})
                   .view({1, heads, blocks, blockFrames * (windowFrames + 1)})
                   .slice(3, 0, blockFrames * windowFrames)
                   .view({1, heads, blocks, blockFrames, windowFrames});
    // Small scores pass almost unchanged and large ones approach ±50; a sum of 50 becomes 50 ×
    // tanh(1) ≈ 38.1.
    at::Tensor logits = at::tanh((content + position) / logitCap) * logitCap;

    at::Tensor block = at::arange(blocks, at::kLong).view({blocks, 1, 1});
    // Query and key positions are turned into absolute frame numbers, so that the limits below can
    // be stated in frames.
    at::Tensor queryFrame =
        block * blockFrames + at::arange(blockFrames, at::kLong).view({1, blockFrames, 1});
    at::Tensor keyFrame =
        block * blockFrames + at::arange(windowFrames, at::kLong).view({1, 1, windowFrames}) - pastFrames;
    // The mask is padded and cut just as the keys are, so slot c of a window here means the same
    // frame as slot c there. Padding is 0 and therefore invalid.
    at::Tensor keyValid = at::constant_pad_nd(frameMask, {pastFrames, blockFrames - 1})
                              .unfold(0, windowFrames, blockFrames)
                              .view({blocks, 1, windowFrames})
                              .eq(1);
    // In block 1, row 2 is frame 14. Slot 3 is frame 3 at distance 11 and is allowed; slot 2 is
    // frame 2 at distance 12 and is not, although a relative score exists for it.
    at::Tensor distance = queryFrame - keyFrame;
    at::Tensor valid = queryFrame.lt(frames) & keyFrame.ge(0) & keyFrame.lt(frames) & distance.ge(0) &
                       distance.lt(contextFrames) & keyValid;
    // Must follow the soft cap, which would lift −1e9 to −50. Beside a valid score it gets weight
    // 0. A row without any valid key averages its window evenly, but a frame whose mask is 1
    // always sees at least itself.
    logits = at::where(valid, logits, at::scalar_tensor(invalidLogit, logits.options()));

    // The blocks are joined back into one time axis, and the slice drops the empty query positions
    // that filled the last block.
    at::Tensor attended = at::matmul(at::softmax(logits, -1), values)  // [1, heads, blocks, 12, depth]
                              .permute({0, 2, 3, 1, 4})
                              .reshape({1, blocks * blockFrames, heads * depth})
                              .slice(1, 0, frames)
                              .to(dtype_);
    return clippedLinear(attended, s + "post");
}

at::Tensor AudioModel::lightConvolution(const at::Tensor& x, const std::string& p) const {
    const std::int64_t hidden = dimensions_.hidden;
    at::Tensor h = norm(x, p + "lconv1d.pre_layer_norm");
    h = clippedLinear(h, p + "lconv1d.linear_start");
    // Gated linear unit: the second half of the channels, squashed to 0 … 1, scales the first.
    h = h.slice(-1, 0, hidden) * at::sigmoid(h.slice(-1, hidden, 2 * hidden));
    // Padding on the left only: output t depends on inputs t − 4 … t, never on later frames, and
    // the length stays T.
    h = at::constant_pad_nd(h.transpose(1, 2), {causalPadding, 0});  // [1, hidden, 4 + T]
    // As many groups as channels, so each channel is filtered by itself.
    h = at::conv1d(h, weight(p + "lconv1d.depthwise_conv1d.weight"), c10::nullopt, at::IntArrayRef{1},
                   at::IntArrayRef{0}, at::IntArrayRef{1}, hidden)
            .transpose(1, 2);
    h = at::silu(norm(guard(h), p + "lconv1d.conv_norm"));
    h = clippedLinear(h, p + "lconv1d.linear_end");
    return x + h;
}

at::Tensor AudioModel::forward(std::span<const float> features, std::span<const std::int32_t> mask) const {
    ComputeThreads::apply();
    c10::InferenceMode inference;
    // The mask alone sets the frame count. The tensors below wrap the caller's buffers without
    // copying; the const_casts are sound because no step writes in place.
    const auto frames = static_cast<std::int64_t>(mask.size());
    // NCHW: [1, channel, time, mel].
    at::Tensor x =
        at::from_blob(const_cast<float*>(features.data()), {1, 1, frames, 128}, at::kFloat).to(dtype_);
    at::Tensor m = at::from_blob(const_cast<std::int32_t*>(mask.data()), {frames}, at::kInt).clone();

    for (const char* layer : {"layer0.", "layer1."}) {
        const std::string p = std::string("audio_tower.subsample_conv_projection.") + layer;
        x = x * m.to(dtype_).view({1, 1, -1, 1});  // empty frames enter the convolution as zeros
        // Kernel 3, stride 2 and padding 1 turn n positions into n / 2 rounded up: 128 mel bins
        // become 64 and then 32, and 10 frames become 5 and then 3.
        x = at::conv2d(x, weight(p + "conv.weight"), c10::nullopt, at::IntArrayRef{2, 2},
                       at::IntArrayRef{1, 1});
        x = x.permute({0, 2, 3, 1});  // [1, time, mel, channel]: normalise over the channels
        x = at::relu(normalise(x, &weight(p + "norm.weight"), true)).permute({0, 3, 1, 2});
        // Every second entry, also rounding up, so the mask stays as long as x. After both rounds
        // it holds the values of frames 0, 4, 8, …
        m = m.slice(0, 0, m.size(0), 2);
    }
    const std::int64_t subsampled = x.size(2);
    // Mel-major, channel-minor frames.
    x = x.permute({0, 2, 3, 1}).reshape({1, subsampled, -1});
    // At standard sizes a frame is 32 mel positions × 32 channels = 1024 wide here, the input
    // width of this projection.
    x = linear(x, "audio_tower.subsample_conv_projection.input_proj_linear");

    // The order of the blocks is part of the model. Attention and light convolution add their full
    // result to x, the two feed-forward blocks half of theirs.
    for (std::int64_t i = 0; i < dimensions_.layers; ++i) {
        const std::string p = "audio_tower.layers." + std::to_string(i) + ".";
        x = feedForward(x, p + "feed_forward1.");
        at::Tensor a = norm(guard(x), p + "norm_pre_attn");
        a = attention(a, p + "self_attn.", m);
        x = x + norm(guard(a), p + "norm_post_attn");
        x = lightConvolution(x, p);
        x = feedForward(x, p + "feed_forward2.");
        x = norm(guard(x), p + "norm_out");
    }

    at::Tensor y = linear(x, "audio_tower.output_proj") + weight("audio_tower.output_proj.bias");
    // Has no weight of its own: only the scale of each frame is evened out before the projection
    // to the text model's width.
    y = normalise(y, nullptr, false);
    y = linear(y, "embed_audio.embedding_projection");
    // Rows of empty frames are dropped rather than zeroed, so the result can be shorter than the
    // subsampled clip: a mask of 1, 1, 0 keeps rows 0 and 1. An all-zero mask gives no rows.
    at::Tensor kept = m.eq(1).nonzero().view({-1});
    return y[0].index_select(0, kept).contiguous();
}

}  // namespace nimbret
