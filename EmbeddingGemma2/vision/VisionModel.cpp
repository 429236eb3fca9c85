/*
 * Runs a picture's patches through a transformer and returns one projected row per 3 x 3 block of
 * patches. Loading checks the configuration, then hands the stored tensors and the table of
 * expected shapes to a WeightStore, which the forward pass asks for weights by name. The names
 * built for the shape table and those used in the forward pass must therefore agree. Between
 * layers two tensors carry the state: the residual sum and its normalised form, which the next
 * layer reads.
 */
#include "EmbeddingGemma2/vision/VisionModel.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cmath>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/base/ModelFiles.h"
#include "EmbeddingGemma2/tensor/Attention.h"
#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "EmbeddingGemma2/tensor/GatedGELU.h"
#include "EmbeddingGemma2/tensor/PassStep.h"
#include "EmbeddingGemma2/tensor/RMSNorm.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"

namespace nimbret {
namespace {

// Fixed by the patch size, not by the tower's width: both are 768 in the standard tower, but a
// smaller `hidden` leaves this one as it is.
constexpr std::int64_t patchValues = 16 * 16 * 3;
constexpr std::int64_t pool = 3;

std::string layerPrefix(std::int64_t i) {
    return "vision_tower.encoder.layers." + std::to_string(i) + ".";
}

}  // namespace

// The store demands exactly these names, so a tensor added to the forward pass must be added here
// too. Each layer has 13 tensors, which gives 16 * 13 + 3 = 211 for the standard tower. The
// attention projections are square, so `heads` * `headDim` must equal `hidden` (12 * 64 = 768).
// The position table holds the column embeddings at index 0 and the row embeddings at index 1.
std::map<std::string, std::vector<std::int64_t>> visionTensorShapes(const VisionDimensions& d) {
    std::map<std::string, std::vector<std::int64_t>> shapes{
        {"vision_tower.patch_embedder.input_proj.weight", {d.hidden, patchValues}},
        {"vision_tower.patch_embedder.position_embedding_table", {2, d.positions, d.hidden}},
        {"embed_vision.embedding_projection.weight", {d.output, d.hidden}},
    };
    for (std::int64_t i = 0; i < d.layers; ++i) {
        const std::string p = layerPrefix(i);
        for (const char* norm : {"input_layernorm", "post_attention_layernorm", "pre_feedforward_layernorm",
                                 "post_feedforward_layernorm"}) {
            shapes[p + norm + ".weight"] = {d.hidden};
        }
        for (const char* projection : {"q_proj", "k_proj", "v_proj", "o_proj"}) {
            shapes[p + "self_attn." + projection + ".linear.weight"] = {d.hidden, d.hidden};
        }
        shapes[p + "self_attn.q_norm.weight"] = {d.headDim};
        shapes[p + "self_attn.k_norm.weight"] = {d.headDim};
        shapes[p + "mlp.gate_proj.linear.weight"] = {d.intermediate, d.hidden};
        shapes[p + "mlp.up_proj.linear.weight"] = {d.intermediate, d.hidden};
        shapes[p + "mlp.down_proj.linear.weight"] = {d.hidden, d.intermediate};
    }
    return shapes;
}

// Carries the results of one load to the private constructor, so that all three members can be
// initialised from it without reading the folder again.
struct VisionModel::Loaded {
    VisionDimensions dimensions;
    c10::ScalarType dtype;
    WeightStore weights;
};

// The configuration is checked before the weights are read, so an unsupported model fails early.
// `content` has to live until the store is built; after that the store has copies of its own.
VisionModel::Loaded VisionModel::load(const std::filesystem::path& directory, bool float32) {
    const VisionConfiguration config = VisionConfiguration::load(directory);
    if (!config.isSupported()) throw EmbeddingError::invalid("Unsupported vision configuration");
    VisionDimensions
        dimensions;  // the standard sizes, which the configuration has just been checked to state
    // The only value taken from the file; every other size stays at its default.
    dimensions.eps = config.rmsNormEps;
    const c10::ScalarType dtype = float32 ? at::kFloat : at::kBFloat16;
    c10::InferenceMode inference;
    SafetensorsContent content = readSafetensors(directory / modelfiles::visionWeights);
    const auto expected = visionTensorShapes(dimensions);
    // The tower multiplies by every matrix it has.
    return {dimensions, dtype,
            WeightStore(content.tensors, expected, directory, dtype, WeightStore::matrices(expected))};
}

VisionModel::VisionModel(const std::filesystem::path& directory, bool float32)
    : VisionModel(load(directory, float32)) {}

VisionModel::VisionModel(Loaded&& loaded)
    : dimensions_(loaded.dimensions), dtype_(loaded.dtype), weights_(std::move(loaded.weights)) {}

VisionModel::VisionModel(const VisionDimensions& dimensions, WeightStore weights, c10::ScalarType dtype)
    : dimensions_(dimensions), dtype_(dtype), weights_(std::move(weights)) {}

// Without a name an undefined tensor is passed in place of a weight, and the result is normalised
// but not scaled.
at::Tensor VisionModel::rmsNorm(const at::Tensor& x, const std::optional<std::string>& name) const {
    return nimbret::rmsNorm(x, name ? weights_.value(*name + ".weight") : at::Tensor(), dimensions_.eps);
}

// With `headDim` 64, `half` is 32 and `quarter` 16. The exponents are then 0, 1/16, ... 15/16, and
// the frequencies fall from 1 through about 0.75 to about 0.013. Both axes use the same
// frequencies.
RotaryTable VisionModel::rotary(const at::Tensor& positions) const {
    const std::int64_t half = dimensions_.headDim / 2;  // channels per axis
    const std::int64_t quarter = half / 2;              // frequencies per axis
    const at::Tensor exponents =
        at::arange(quarter, at::TensorOptions().dtype(at::kFloat)) * (2.0f / float(half));
    const at::Tensor frequencies = at::pow(dimensions_.ropeTheta, exponents).reciprocal();
    // Turns [1, n, 2] into the n positions of one axis, as floats in a column, and multiplies by
    // the frequencies to give [n, quarter] angles.
    auto axis = [&](std::int64_t which) {
        return positions.select(-1, which).reshape({-1}).to(at::kFloat).unsqueeze(-1) * frequencies;
    };
    // [n, 2 · quarter]: the column's angles, then the row's.
    return RotaryTable::of(at::cat({axis(0), axis(1)}, -1), quarter, dtype_);
}

at::Tensor VisionModel::forward(const PreparedImage& image) const {
    ComputeThreads::apply();
    c10::InferenceMode inference;
    const VisionDimensions& d = dimensions_;
    const std::int64_t n = image.patchCount();
    // `from_blob` only borrows the vector's memory and takes a non-const pointer; the clone gives
    // the pass a tensor of its own. Only the first n patches are covered, which leaves out any
    // padding behind them.
    const at::Tensor pixels =
        at::from_blob(const_cast<float*>(image.pixels.data()), {1, n, patchValues}, at::kFloat).clone();
    // No clone is needed here, since the change of type already copies.
    const at::Tensor positions =
        at::from_blob(const_cast<std::int32_t*>(image.positions.data()), {1, n, 2}, at::kInt).to(at::kLong);
    const at::Tensor columns = positions.select(-1, 0).reshape({n});
    const at::Tensor rows = positions.select(-1, 1).reshape({n});

    // Maps the values linearly, 0 to -1, 0.5 to 0 and 1 to 1, in 32-bit floats before they are
    // rounded to the working type.
    at::Tensor h =
        weights_.linear(((pixels - 0.5) * 2).to(dtype_), "vision_tower.patch_embedder.input_proj.weight");
    // The table has three dimensions, so it is not among the store's product matrices and value()
    // can return it.
    const at::Tensor& table = weights_.value("vision_tower.patch_embedder.position_embedding_table");
    h = h + table[0].index_select(0, columns).unsqueeze(0) + table[1].index_select(0, rows).unsqueeze(0);

    const RotaryTable rotation = rotary(positions);
    const float eps = d.eps;
    auto weight = [&](const std::string& name) -> const at::Tensor& { return weights_.value(name); };
    // Each step of the residual stream normalises its sum for the step after it in the same pass.
    at::Tensor a = rmsNorm(h, layerPrefix(0) + "input_layernorm");
    // Layer by layer, so that the rest of a pass someone comes to wait for can move (PassStep.h).
    for (std::int64_t i = 0; i < d.layers; ++i)
        passStep([&] {
            const std::string p = layerPrefix(i);
            auto projection = [&](const std::string& name) {
                return weights_.linear(a, p + "self_attn." + name + ".linear.weight");
            };
            const at::Tensor q = normalizedHeads(projection("q_proj"), d.heads,
                                                 weight(p + "self_attn.q_norm.weight"), eps, &rotation);
            const at::Tensor k = normalizedHeads(projection("k_proj"), d.heads,
                                                 weight(p + "self_attn.k_norm.weight"), eps, &rotation);
            // Unlike queries and keys, the values get neither a stored norm weight nor a rotation.
            const at::Tensor v = normalizedHeads(projection("v_proj"), d.heads, at::Tensor(), eps, nullptr);
            // Every patch attends to every patch of the same picture.
            at::Tensor o = scaledDotProductAttention(q, k, v, 1.0, at::Tensor());
            // Puts the heads back beside each other: [1, heads, n, headDim] becomes [1, n, heads,
            // headDim] and then [1, n, hidden].
            o = o.transpose(1, 2).reshape({1, n, d.hidden});
            // The sum continues the residual stream into the second addition, while its normalised
            // form feeds the feed-forward part below.
            const ResidualSum h1 = addRMSNorm(h, weights_.linear(o, p + "self_attn.o_proj.linear.weight"),
                                              weight(p + "post_attention_layernorm.weight"), eps,
                                              at::Tensor(), weight(p + "pre_feedforward_layernorm.weight"));

            const at::Tensor& f = h1.normalized;
            const at::Tensor m = gatedGELU(weights_.linear(f, p + "mlp.gate_proj.linear.weight"),
                                           weights_.linear(f, p + "mlp.up_proj.linear.weight"));
            // The last layer has no successor whose input norm could be applied. Asking for the
            // weight of layer 16 in a 16-layer tower would make value() throw.
            const bool last = i + 1 == d.layers;
            ResidualSum h2 =
                addRMSNorm(h1.sum, weights_.linear(m, p + "mlp.down_proj.linear.weight"),
                           weight(p + "post_feedforward_layernorm.weight"), eps, at::Tensor(),
                           last ? at::Tensor() : weight(layerPrefix(i + 1) + "input_layernorm.weight"));
            h = std::move(h2.sum);
            a = std::move(h2.normalized);
        });

    // Patches are numbered row-major and both sides are multiples of 48, so the grid splits into 3 × 3
    // blocks.
    const std::int64_t blockRows = image.height / (16 * pool);
    // A picture 96 high and 144 wide has 6 x 9 = 54 patches, hence 2 x 3 blocks. The reshape below
    // gives [1, 2, 3, 3, 3, hidden]; averaging over both axes of length 3 leaves 6 rows.
    const std::int64_t blockColumns = image.width / (16 * pool);
    at::Tensor pooled = h.to(at::kFloat)
                            .reshape({1, blockRows, pool, blockColumns, pool, d.hidden})
                            .mean({2, 4})
                            .reshape({n / (pool * pool), d.hidden});
    const float scale = std::sqrt(static_cast<float>(d.hidden));
    // The mean is rounded to the working type, scaled in 32-bit floats and rounded again. In
    // bfloat16 each rounding affects the low bits, so merging the steps would change the output;
    // in float32 the conversions change nothing.
    pooled = (pooled.to(dtype_).to(at::kFloat) * scale).to(dtype_);
    pooled = rmsNorm(pooled, std::nullopt);
    return weights_.linear(pooled, "embed_vision.embedding_projection.weight").contiguous();
}

}  // namespace nimbret
