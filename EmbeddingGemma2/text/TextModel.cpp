#include "EmbeddingGemma2/text/TextModel.h"

#include <cmath>
#include <set>
#include <utility>

#include <ATen/ATen.h>
#include <c10/core/InferenceMode.h>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "EmbeddingGemma2/base/ModelFiles.h"
#include "EmbeddingGemma2/tensor/Attention.h"
#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "EmbeddingGemma2/tensor/GatedGELU.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/PackedRows.h"
#include "EmbeddingGemma2/tensor/PassStep.h"
#include "EmbeddingGemma2/tensor/RMSNorm.h"
#include "EmbeddingGemma2/tensor/Safetensors.h"
#include "EmbeddingGemma2/tensor/TensorMemory.h"
#include "EmbeddingGemma2/tokenizer/TokenLimits.h"
#include "platform/concurrency/ComputePool.h"
#include "platform/concurrency/RaisableWork.h"

namespace nimbret {

namespace {

const std::string kBatchMessage =
    "Invalid text token batch, mask, context (1..." + std::to_string(kMaximumTextTokens) + "), or dimensions";

[[noreturn]] void invalidBatch() {
    throw EmbeddingError::invalid(kBatchMessage);
}

// The language tensors of a weights file under their model names: a leading "model." is dropped, then only
// names beginning with "language_model." are kept, without that prefix. When both spellings of a name are
// present, the one without the leading "model." is kept.
std::map<std::string, StoredTensor> languageTensors(std::map<std::string, StoredTensor> tensors) {
    const std::string model = "model.";
    const std::string language = "language_model.";
    std::map<std::string, StoredTensor> kept;
    for (auto& [name, tensor] : tensors) {
        const bool prefixed = name.rfind(model, 0) == 0;
        const std::string stripped = prefixed ? name.substr(model.size()) : name;
        if (stripped.rfind(language, 0) != 0) continue;
        const std::string key = stripped.substr(language.size());
        if (prefixed && kept.count(key)) continue;
        kept.insert_or_assign(key, std::move(tensor));
    }
    return kept;
}

WeightStore loadWeights(const std::filesystem::path& directory, const TextConfiguration& config,
                        c10::ScalarType dtype) {
    auto kept = languageTensors(readSafetensors(directory / modelfiles::textWeights).tensors);
    const auto expected = TextModel::weightShapes(config);
    return WeightStore(kept, expected, directory, dtype, TextModel::productWeights(expected),
                       {"embed_tokens.weight"});
}

void checkBatch(const TextConfiguration& config, const std::vector<std::vector<std::int64_t>>& ids,
                const std::vector<std::vector<std::int64_t>>& mask, std::int64_t dimensions, bool withMedia,
                std::int64_t mediaToken) {
    if (dimensions != 128 && dimensions != 256 && dimensions != 512 && dimensions != 768) invalidBatch();
    if (ids.empty() || mask.size() != ids.size()) invalidBatch();
    const std::size_t length = ids.front().size();
    if (length < 1 || length > kMaximumTextTokens) invalidBatch();
    for (std::size_t row = 0; row < ids.size(); ++row) {
        if (ids[row].size() != length || mask[row].size() != length) invalidBatch();
        bool any = false;
        for (const auto m : mask[row]) {
            if (m != 0 && m != 1) invalidBatch();
            any = any || m == 1;
        }
        if (!any) invalidBatch();
        for (const auto id : ids[row]) {
            if (id < 0 || id >= config.vocabSize) invalidBatch();
            const bool reserved = id == TextModel::kImageToken || id == TextModel::kAudioToken ||
                                  id == TextModel::kReservedToken;
            if (reserved && !(withMedia && id == mediaToken)) invalidBatch();
        }
    }
}

// The rows [B, length] (at least as long as each row), filled with 0 past each row's values.
at::Tensor toTensor(const std::vector<std::vector<std::int64_t>>& rows, std::int64_t length) {
    auto out = at::zeros({static_cast<std::int64_t>(rows.size()), length}, at::kLong);
    auto* data = out.data_ptr<std::int64_t>();
    for (const auto& row : rows) {
        std::copy(row.begin(), row.end(), data);
        data += length;
    }
    return out;
}

// The packed tokens and each row of attention's spread layout are rounded up to the products' row
// multiple (attention's score rows are a length times a head count): the added positions are padding that
// no real position sees (masked keys get weight 0), and they are dropped.
constexpr std::int64_t kLengthMultiple = kRowMultiple;

}  // namespace

TextModel::TextModel(const std::filesystem::path& directory, bool float32)
    : config_(TextConfiguration::load(directory / modelfiles::configuration)),
      dtype_(float32 ? at::kFloat : at::kBFloat16),
      weights_(loadWeights(directory, config_, dtype_)) {}

std::string TextModel::weightFormat() const {
    const auto& q = weights_.quantization();
    if (!q) return "unquantized";
    return "affine" + std::to_string(q->bits) + "-g" + std::to_string(q->groupSize);
}

std::map<std::string, WeightStore::Shape> TextModel::weightShapes(const TextConfiguration& config) {
    const std::int64_t V = config.vocabSize, H = config.hiddenSize, I = config.intermediateSize;
    const std::int64_t N = config.numHiddenLayers, A = config.numAttentionHeads;
    const std::int64_t P = config.hiddenSizePerLayerInput, E = config.embeddingDim;
    std::map<std::string, WeightStore::Shape> shapes{
        {"embed_tokens.weight", {V, H}},
        {"embedding_projection.weight", {E, H}},
        {"norm.weight", {H}},
        {"ple.per_layer_model_projection.weight", {N * P, H}},
        {"ple.per_layer_projection_norm.weight", {P}},
    };
    for (std::int64_t i = 0; i < N; ++i) {
        const std::int64_t d = config.headDimension(i);
        const std::int64_t k = config.keyValueHeads(i);
        // A head dimension of zero would leave nothing to normalise or rotate (and NaN states).
        if (d <= 0 || d % 2 != 0 || k < 1 || A % k != 0) {
            throw EmbeddingError::invalid("Invalid attention dimensions at layer " + std::to_string(i));
        }
        const std::string p = "layers." + std::to_string(i) + ".";
        for (const char* norm :
             {"input_layernorm.weight", "post_attention_layernorm.weight", "pre_feedforward_layernorm.weight",
              "post_feedforward_layernorm.weight", "ple_block.post_per_layer_input_norm.weight"}) {
            shapes[p + norm] = {H};
        }
        shapes[p + "layer_scalar"] = {1};
        shapes[p + "self_attn.q_proj.weight"] = {A * d, H};
        shapes[p + "self_attn.k_proj.weight"] = {k * d, H};
        shapes[p + "self_attn.v_proj.weight"] = {k * d, H};
        shapes[p + "self_attn.o_proj.weight"] = {H, A * d};
        shapes[p + "self_attn.q_norm.weight"] = {d};
        shapes[p + "self_attn.k_norm.weight"] = {d};
        shapes[p + "mlp.gate_proj.weight"] = {I, H};
        shapes[p + "mlp.up_proj.weight"] = {I, H};
        shapes[p + "mlp.down_proj.weight"] = {H, I};
        shapes[p + "ple_block.per_layer_input_gate.weight"] = {P, H};
        shapes[p + "ple_block.per_layer_projection.weight"] = {H, P};
    }
    return shapes;
}

std::set<std::string> TextModel::productWeights(const std::map<std::string, WeightStore::Shape>& shapes) {
    std::set<std::string> products = WeightStore::matrices(shapes);
    products.erase("embed_tokens.weight");
    return products;
}

TextModel::Output TextModel::encode(const std::vector<std::vector<std::int64_t>>& ids,
                                    const std::vector<std::vector<std::int64_t>>& mask,
                                    std::int64_t dimensions) const {
    return forward(ids, mask, dimensions, std::nullopt, kImageToken);
}

TextModel::Output TextModel::forwardRowByRow(const std::vector<std::vector<std::int64_t>>& ids,
                                             const std::vector<std::vector<std::int64_t>>& mask,
                                             std::int64_t dimensions, std::int64_t mediaToken,
                                             const ThreadPlan& plan) const {
    std::vector<Output> rows(ids.size());
    ComputePool::shared().parallelFor(ids.size(), [&](std::size_t i) {
        // A row's pass runs alone on its thread beside the others, so none of its steps moves.
        auto alone = RaisableWork::current.bind(nullptr);
        c10::InferenceMode inference;
        const PackedRows packed({mask[i]}, kLengthMultiple);
        rows[i] = pass({ids[i]}, dimensions, std::nullopt, mediaToken, packed, plan);
    });
    std::vector<at::Tensor> tokens, embeddings;
    for (const Output& row : rows) {
        tokens.push_back(row.tokens);
        embeddings.push_back(row.embeddings);
    }
    return {at::cat(tokens), at::cat(embeddings)};
}

at::Tensor TextModel::attentionMask(const at::Tensor& mask, std::int64_t length,
                                    std::optional<std::int64_t> window) {
    return bandMask(mask.narrow(1, 0, length), window);
}

at::Tensor TextModel::rmsNorm(const at::Tensor& x, const std::optional<std::string>& name) const {
    return nimbret::rmsNorm(x, name ? weights_.value(*name + ".weight") : at::Tensor(), config_.rmsNormEps);
}

RotaryTable TextModel::rotary(std::int64_t length, std::int64_t d, float theta, c10::ScalarType dtype) {
    const std::int64_t half = d / 2;
    const auto j = at::arange(half, at::TensorOptions().dtype(at::kFloat));
    const auto frequencies = at::pow(theta, j * (2.0f / static_cast<float>(d))).reciprocal();
    const auto positions = at::arange(length, at::TensorOptions().dtype(at::kFloat));
    return RotaryTable::of(positions.unsqueeze(-1) * frequencies, half, dtype);  // [L, d/2]
}

TextModel::Output TextModel::forward(const std::vector<std::vector<std::int64_t>>& ids,
                                     const std::vector<std::vector<std::int64_t>>& mask,
                                     std::int64_t dimensions, const std::optional<at::Tensor>& media,
                                     std::int64_t mediaToken) const {
    checkBatch(config_, ids, mask, dimensions, media.has_value(), mediaToken);
    c10::InferenceMode inference;
    TensorMemory::install();
    // The rows end to end for every step but attention, which sees them spread B × span.
    const PackedRows packed(mask, kLengthMultiple);
    // Media rows are placed across the whole batch, so a batch with media is one pass.
    const ThreadPlan plan =
        ComputeThreads::plan(packed.rows(), media ? 1 : static_cast<std::int64_t>(ids.size()));
    if (plan.onePassPerText) return forwardRowByRow(ids, mask, dimensions, mediaToken, plan);
    return pass(ids, dimensions, media, mediaToken, packed, plan);
}

TextModel::Output TextModel::pass(const std::vector<std::vector<std::int64_t>>& ids, std::int64_t dimensions,
                                  const std::optional<at::Tensor>& media, std::int64_t mediaToken,
                                  const PackedRows& packed, const ThreadPlan& plan) const {
    ComputeThreads::apply(plan);
    const std::int64_t B = static_cast<std::int64_t>(ids.size());
    const std::int64_t length = static_cast<std::int64_t>(ids.front().size());
    const std::int64_t H = config_.hiddenSize;
    const std::int64_t N = config_.numHiddenLayers;
    const std::int64_t A = config_.numAttentionHeads;
    const std::int64_t P = config_.hiddenSizePerLayerInput;
    const std::int64_t T = packed.rows();
    const std::int64_t L = packed.span();

    const auto tokenIDs = toTensor(ids, length);
    const auto isMedia = tokenIDs.eq(mediaToken);

    // Token embeddings scaled by √H (the factor rounded to the working type, as the product runs in it).
    auto h = weights_.embedding(tokenIDs.masked_fill(isMedia, 0), "embed_tokens.weight");
    h = h * at::scalar_tensor(static_cast<float>(std::sqrt(static_cast<double>(H))), at::kFloat).to(dtype_);

    if (media) {
        const std::int64_t n = isMedia.sum().item<std::int64_t>();
        if (n < 1 || media->dim() != 2 || media->size(0) != n || media->size(1) != H ||
            !at::isFloatingType(media->scalar_type())) {
            throw EmbeddingError::invalid("Media token/feature count mismatch");
        }
        // The k-th placeholder in row-major order takes media row k.
        const auto flat = isMedia.reshape({-1});
        const auto index = (flat.to(at::kLong).cumsum(0) - 1).clamp_min(0).masked_fill(flat.logical_not(), 0);
        const auto rows = media->index_select(0, index).view({B, length, H}).to(dtype_);
        h = at::where(isMedia.unsqueeze(-1), rows, h);
    }
    // [1, T, H] from here on: one sequence of the packed tokens.
    h = packed.pack(h).unsqueeze(0);

    // Per-layer inputs: [1, T, N, P], slice i feeds layer i.
    const auto perLayer =
        nimbret::rmsNorm(weights_.linear(h, "ple.per_layer_model_projection.weight").view({1, T, N, P}),
                         weights_.value("ple.per_layer_projection_norm.weight"), config_.rmsNormEps,
                         1.0f / static_cast<float>(std::sqrt(static_cast<double>(H))));

    // Sliding layers apply their band inside the attention kernel, block by block, rather than through
    // the [B, 1, L, L] mask of `attentionMask`: the same keys are seen, without the L × L memory.
    const auto paddingMask = attentionMask(packed.spreadMask(), L, std::nullopt);
    // By base and head dimension: the rotary table of every packed token's position.
    std::map<std::pair<float, std::int64_t>, RotaryTable> rotaryTables;

    // The heads of a projection [1, T, heads · d] in the spread layout [B, heads, L, d], each token's heads
    // side by side in memory, as attention reads them.
    const auto spreadHeads = [&](const at::Tensor& heads, std::int64_t count, std::int64_t d) {
        return packed.spread(heads.transpose(1, 2).reshape({T, count * d}))
            .view({B, L, count, d})
            .transpose(1, 2);
    };

    const float eps = config_.rmsNormEps;
    auto weight = [&](const std::string& name) -> const at::Tensor& { return weights_.value(name); };
    // Each step of the residual stream normalises its sum for the step after it in the same pass.
    at::Tensor x = rmsNorm(h, std::string("layers.0.input_layernorm"));
    // Layer by layer, so that the rest of a pass someone comes to wait for can move (PassStep.h).
    for (std::int64_t i = 0; i < N; ++i)
        passStep([&] {
            const std::string p = "layers." + std::to_string(i) + ".";
            const std::int64_t d = config_.headDimension(i);
            const std::int64_t k = config_.keyValueHeads(i);
            const float theta = config_.ropeParameters.at(config_.layerTypes[i]).ropeTheta;
            auto table = rotaryTables.find({theta, d});
            if (table == rotaryTables.end()) {
                const RotaryTable positions = rotary(L, d, theta, dtype_);
                const RotaryTable tokens{positions.cos.index_select(0, packed.positions()),
                                         positions.sin.index_select(0, packed.positions()), positions.offset};
                table = rotaryTables.emplace(std::pair(theta, d), tokens).first;
            }

            // Queries, keys and values token by token, each token's heads side by side, as attention reads
            // them (and writes its result).
            const auto q = normalizedHeads(weights_.linear(x, p + "self_attn.q_proj.weight"), A,
                                           weight(p + "self_attn.q_norm.weight"), eps, &table->second,
                                           HeadLayout::tokenMajor);
            const auto key = normalizedHeads(weights_.linear(x, p + "self_attn.k_proj.weight"), k,
                                             weight(p + "self_attn.k_norm.weight"), eps, &table->second,
                                             HeadLayout::tokenMajor);
            const auto value = normalizedHeads(weights_.linear(x, p + "self_attn.v_proj.weight"), k,
                                               at::Tensor(), eps, nullptr, HeadLayout::tokenMajor);
            const bool sliding = config_.isSliding(i);
            const auto spreadResult =
                scaledDotProductAttention(spreadHeads(q, A, d), spreadHeads(key, k, d),
                                          spreadHeads(value, k, d), 1.0, paddingMask,
                                          sliding ? std::optional(config_.slidingWindow) : std::nullopt)
                    .transpose(1, 2)
                    .reshape({B * L, A * d});
            const auto attended = packed.gather(spreadResult).unsqueeze(0);
            const auto h1 = addRMSNorm(h, weights_.linear(attended, p + "self_attn.o_proj.weight"),
                                       weight(p + "post_attention_layernorm.weight"), eps, at::Tensor(),
                                       weight(p + "pre_feedforward_layernorm.weight"));

            const auto& f = h1.normalized;
            const auto inner = gatedGELU(weights_.linear(f, p + "mlp.gate_proj.weight"),
                                         weights_.linear(f, p + "mlp.up_proj.weight"));
            const auto h2 = addRMSNorm(h1.sum, weights_.linear(inner, p + "mlp.down_proj.weight"),
                                       weight(p + "post_feedforward_layernorm.weight"), eps);

            const auto g = gatedGELU(weights_.linear(h2.sum, p + "ple_block.per_layer_input_gate.weight"),
                                     perLayer.select(2, i));
            const std::string next = i + 1 < N ? "layers." + std::to_string(i + 1) + ".input_layernorm.weight"
                                               : std::string("norm.weight");
            auto h3 = addRMSNorm(h2.sum, weights_.linear(g, p + "ple_block.per_layer_projection.weight"),
                                 weight(p + "ple_block.post_per_layer_input_norm.weight"), eps,
                                 weight(p + "layer_scalar"), weight(next));
            h = std::move(h3.sum);
            x = std::move(h3.normalized);
        });

    Output out;
    // x: h normalised with "norm".
    const auto projected = weights_.linear(x, "embedding_projection.weight").view({T, -1});
    out.tokens = packed.unpack(projected);
    const auto cut = packed.meanOfRows(projected).narrow(1, 0, dimensions);
    out.embeddings = (cut / cut.norm(2, {1}, /*keepdim=*/true).clamp_min(1e-12)).contiguous();
    return out;
}

}  // namespace nimbret
