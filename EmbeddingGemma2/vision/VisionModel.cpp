#include "EmbeddingGemma2/vision/VisionModel.h"

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include <cmath>

#include "EmbeddingGemma2/EmbeddingError.h"
#include "EmbeddingGemma2/tensor/Attention.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"

namespace nimbret {
namespace {

constexpr std::int64_t patchValues = 16 * 16 * 3;
constexpr std::int64_t pool = 3;

std::string layerPrefix(std::int64_t i) {
    return "vision_tower.encoder.layers." + std::to_string(i) + ".";
}

}  // namespace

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

struct VisionModel::Loaded {
    VisionDimensions dimensions;
    c10::ScalarType dtype;
    WeightStore weights;
};

VisionModel::Loaded VisionModel::load(const std::filesystem::path& directory, bool float32) {
    const VisionConfiguration config = VisionConfiguration::load(directory);
    if (!config.isSupported()) throw EmbeddingError::invalid("Unsupported vision configuration");
    VisionDimensions
        dimensions;  // the standard sizes, which the configuration has just been checked to state
    dimensions.eps = config.rmsNormEps;
    const c10::ScalarType dtype = float32 ? at::kFloat : at::kBFloat16;
    c10::InferenceMode inference;
    SafetensorsContent content = readSafetensors(directory / "vision.safetensors");
    return {dimensions, dtype,
            WeightStore(content.tensors, visionTensorShapes(dimensions), directory, dtype)};
}

VisionModel::VisionModel(const std::filesystem::path& directory, bool float32)
    : VisionModel(load(directory, float32)) {}

VisionModel::VisionModel(Loaded&& loaded)
    : dimensions_(loaded.dimensions), dtype_(loaded.dtype), weights_(std::move(loaded.weights)) {}

VisionModel::VisionModel(const VisionDimensions& dimensions, WeightStore weights, c10::ScalarType dtype)
    : dimensions_(dimensions), dtype_(dtype), weights_(std::move(weights)) {}

at::Tensor VisionModel::rmsNorm(const at::Tensor& x, const std::optional<std::string>& name) const {
    const at::Tensor f = x.to(at::kFloat);
    at::Tensor y = f * at::rsqrt(f.pow(2).mean({-1}, true) + dimensions_.eps);
    if (name) y = y * weights_.value(*name + ".weight").to(at::kFloat);
    return y.to(x.scalar_type());
}

at::Tensor VisionModel::rope(const at::Tensor& x, const at::Tensor& positions) const {
    const std::int64_t half = dimensions_.headDim / 2;  // channels per axis
    const std::int64_t quarter = half / 2;              // frequencies per axis
    const at::Tensor exponents =
        at::arange(quarter, at::TensorOptions().dtype(at::kFloat)) * (2.0f / float(half));
    const at::Tensor frequencies = at::pow(dimensions_.ropeTheta, exponents).reciprocal();
    std::vector<at::Tensor> parts;
    for (std::int64_t axis = 0; axis < 2; ++axis) {
        const at::Tensor slice = x.narrow(-1, axis * half, half);
        at::Tensor angles =
            positions.select(-1, axis).to(at::kFloat).unsqueeze(-1) * frequencies;  // [1, n, q]
        angles = at::cat({angles, angles}, -1).unsqueeze(2);                        // [1, n, 1, h]
        const at::Tensor rotated =
            at::cat({-slice.narrow(-1, quarter, quarter), slice.narrow(-1, 0, quarter)}, -1);
        parts.push_back(slice * angles.cos().to(x.scalar_type()) +
                        rotated * angles.sin().to(x.scalar_type()));
    }
    return at::cat(parts, -1);
}

at::Tensor VisionModel::forward(const PreparedImage& image) const {
    c10::InferenceMode inference;
    const VisionDimensions& d = dimensions_;
    const std::int64_t n = image.patchCount();
    const at::Tensor pixels =
        at::from_blob(const_cast<float*>(image.pixels.data()), {1, n, patchValues}, at::kFloat).clone();
    const at::Tensor positions =
        at::from_blob(const_cast<std::int32_t*>(image.positions.data()), {1, n, 2}, at::kInt).to(at::kLong);
    const at::Tensor columns = positions.select(-1, 0).reshape({n});
    const at::Tensor rows = positions.select(-1, 1).reshape({n});

    at::Tensor h =
        weights_.linear(((pixels - 0.5) * 2).to(dtype_), "vision_tower.patch_embedder.input_proj.weight");
    const at::Tensor& table = weights_.value("vision_tower.patch_embedder.position_embedding_table");
    h = h + table[0].index_select(0, columns).unsqueeze(0) + table[1].index_select(0, rows).unsqueeze(0);

    for (std::int64_t i = 0; i < d.layers; ++i) {
        const std::string p = layerPrefix(i);
        const at::Tensor a = rmsNorm(h, p + "input_layernorm");
        auto heads = [&](const std::string& projection) {
            return weights_.linear(a, p + "self_attn." + projection + ".linear.weight")
                .reshape({1, n, d.heads, d.headDim});
        };
        const at::Tensor q =
            rope(rmsNorm(heads("q_proj"), p + "self_attn.q_norm"), positions).transpose(1, 2);
        const at::Tensor k =
            rope(rmsNorm(heads("k_proj"), p + "self_attn.k_norm"), positions).transpose(1, 2);
        const at::Tensor v = rmsNorm(heads("v_proj"), std::nullopt).transpose(1, 2);
        // Every patch attends to every patch of the same picture.
        at::Tensor o = scaledDotProductAttention(q, k, v, 1.0, at::Tensor());
        o = o.transpose(1, 2).reshape({1, n, d.hidden});
        o = rmsNorm(weights_.linear(o, p + "self_attn.o_proj.linear.weight"), p + "post_attention_layernorm");
        h = h + o;

        const at::Tensor f = rmsNorm(h, p + "pre_feedforward_layernorm");
        at::Tensor m = at::gelu(weights_.linear(f, p + "mlp.gate_proj.linear.weight"), "tanh") *
                       weights_.linear(f, p + "mlp.up_proj.linear.weight");
        m = rmsNorm(weights_.linear(m, p + "mlp.down_proj.linear.weight"), p + "post_feedforward_layernorm");
        h = h + m;
    }

    // Patches are numbered row-major and both sides are multiples of 48, so the grid splits into 3 × 3
    // blocks.
    const std::int64_t blockRows = image.height / (16 * pool);
    const std::int64_t blockColumns = image.width / (16 * pool);
    at::Tensor pooled = h.to(at::kFloat)
                            .reshape({1, blockRows, pool, blockColumns, pool, d.hidden})
                            .mean({2, 4})
                            .reshape({n / (pool * pool), d.hidden});
    const float scale = std::sqrt(static_cast<float>(d.hidden));
    pooled = (pooled.to(dtype_).to(at::kFloat) * scale).to(dtype_);
    pooled = rmsNorm(pooled, std::nullopt);
    return weights_.linear(pooled, "embed_vision.embedding_projection.weight").contiguous();
}

}  // namespace nimbret
