/*
 * Recomputes an embedding slowly and plainly, so that a difference from the model points at the
 * model's faster paths. The constructor converts the weights once, and each call to embed then
 * reads them without changing anything, so one instance serves many rows. A row passes through
 * scaled token embeddings, per-layer inputs derived from them, the layers in order, and a masked
 * mean that is cut and scaled to unit length. Small helpers for projection, normalisation,
 * activation and rotation carry the formulas, and a weight name that is absent throws from the map
 * lookup.
 */
#pragma once

// The text model's forward pass written out from its formulas in float64, one row at a time, with explicit
// loops for attention: the yardstick the tests hold the model to.

#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "EmbeddingGemma2/text/TextConfiguration.h"

namespace nimbret::testsupport {

class TextModelReference {
  public:
    TextModelReference(TextConfiguration config, std::map<std::string, at::Tensor> weights)
        : config_(std::move(config)) {
        for (auto& [name, tensor] : weights) weights_.emplace(name, tensor.to(at::kDouble));
    }

    // The pooled, truncated, unit-length vector of one row (ids and 0/1 mask of equal length).
    at::Tensor embed(const std::vector<std::int64_t>& ids, const std::vector<std::int64_t>& mask,
                     std::int64_t dimensions) const {
        const std::int64_t L = static_cast<std::int64_t>(ids.size());
        const std::int64_t H = config_.hiddenSize, N = config_.numHiddenLayers,
                           P = config_.hiddenSizePerLayerInput;
        const std::int64_t A = config_.numAttentionHeads;
        auto h = at::empty({L, H}, at::kDouble);
        // Assigning to the temporary h[t] copies into h's own memory.
        for (std::int64_t t = 0; t < L; ++t) h[t] = w("embed_tokens.weight")[ids[t]] * std::sqrt(double(H));
        // The per-layer inputs come from the embeddings before the first layer, once for the whole
        // row. Slice i of the middle axis, P values wide, is used by layer i below.
        auto perLayer = norm(at::matmul(h, w("ple.per_layer_model_projection.weight").t()).view({L, N, P}) /
                                 std::sqrt(double(H)),
                             "ple.per_layer_projection_norm.weight");
        for (std::int64_t i = 0; i < N; ++i) {
            const std::string p = "layers." + std::to_string(i) + ".";
            const std::int64_t d = config_.headDimension(i), k = config_.keyValueHeads(i);
            const double theta = config_.ropeParameters.at(config_.layerTypes[i]).ropeTheta;
            const auto x = norm(h, p + "input_layernorm.weight");
            // Normalisation runs over the last axis, so each head's d values are scaled on their
            // own, before the rotation.
            const auto q = rotate(
                norm(lin(x, p + "self_attn.q_proj.weight").view({L, A, d}), p + "self_attn.q_norm.weight"),
                theta);
            const auto kk = rotate(
                norm(lin(x, p + "self_attn.k_proj.weight").view({L, k, d}), p + "self_attn.k_norm.weight"),
                theta);
            // Values are normalised without a learned scale and are not rotated.
            const auto v = norm(lin(x, p + "self_attn.v_proj.weight").view({L, k, d}), "");
            auto attended = at::zeros({L, A, d}, at::kDouble);
            for (std::int64_t head = 0; head < A; ++head) {
                // Consecutive query heads share a key/value head. With A = 4 and k = 2, heads 0
                // and 1 use 0, heads 2 and 3 use 1; k must divide A.
                const std::int64_t kv = head / (A / k);
                for (std::int64_t a = 0; a < L; ++a) {
                    std::vector<double> scores(L);
                    double top = -INFINITY;
                    for (std::int64_t b = 0; b < L; ++b) {
                        bool seen = mask[b] == 1;
                        // Attention looks both ways, and the window's edge is included: with a
                        // window of 2, position 3 sees positions 1 to 5.
                        if (config_.isSliding(i) && std::llabs(a - b) > config_.slidingWindow) seen = false;
                        // A hidden position gets a huge negative but finite score. If a position
                        // sees nothing at all, every score equals the top and the weights come out
                        // equal, where minus infinity would give NaN.
                        scores[b] = seen ? q[a][head].dot(kk[b][kv]).item<double>() : -3.4028234663852886e38;
                        top = std::max(top, scores[b]);
                    }
                    double total = 0;
                    // Subtracting the top score makes the largest exponential 1, so none
                    // overflows. The inner assignment leaves the unnormalised weights in scores
                    // for the next line.
                    for (auto& s : scores) total += (s = std::exp(s - top));
                    for (std::int64_t b = 0; b < L; ++b) attended[a][head] += v[b][kv] * (scores[b] / total);
                }
            }
            const auto h1 = h + norm(lin(attended.view({L, A * d}), p + "self_attn.o_proj.weight"),
                                     p + "post_attention_layernorm.weight");
            const auto f = norm(h1, p + "pre_feedforward_layernorm.weight");
            const auto m = lin(gelu(lin(f, p + "mlp.gate_proj.weight")) * lin(f, p + "mlp.up_proj.weight"),
                               p + "mlp.down_proj.weight");
            const auto h2 = h1 + norm(m, p + "post_feedforward_layernorm.weight");
            // The gate is computed from the state after the feed-forward step and multiplied by
            // this layer's slice of the per-layer inputs.
            const auto g = gelu(lin(h2, p + "ple_block.per_layer_input_gate.weight")) * perLayer.select(1, i);
            const auto h3 = h2 + norm(lin(g, p + "ple_block.per_layer_projection.weight"),
                                      p + "ple_block.post_per_layer_input_norm.weight");
            h = h3 * w(p + "layer_scalar").item<double>();
        }
        const auto tokens = lin(norm(h, "norm.weight"), "embedding_projection.weight");
        auto pooled = at::zeros({tokens.size(1)}, at::kDouble);
        double count = 0;
        for (std::int64_t t = 0; t < L; ++t) {
            pooled += tokens[t] * double(mask[t]);
            count += double(mask[t]);
        }
        // The mask needs at least one 1, or this divides by zero. Cutting comes before scaling, so
        // the shortened vector itself has length 1.
        auto cut = (pooled / count).narrow(0, 0, dimensions);
        return cut / std::max(cut.norm().item<double>(), 1e-12);
    }

  private:
    const at::Tensor& w(const std::string& name) const { return weights_.at(name); }
    // Weights are stored as [outputs, inputs], hence the transpose.
    at::Tensor lin(const at::Tensor& x, const std::string& name) const { return at::matmul(x, w(name).t()); }
    at::Tensor norm(const at::Tensor& x, const std::string& name) const {
        // The epsilon sits inside the root and keeps a zero vector from dividing by zero. For (3,
        // 4) the mean square is 12.5, so both values are divided by about 3.54.
        auto y = x / at::sqrt(x.square().mean(-1, true) + double(config_.rmsNormEps));
        return name.empty() ? y : y * w(name);
    }
    static at::Tensor gelu(const at::Tensor& x) {
        // The tanh approximation of GELU, not the exact form with the error function.
        return 0.5 * x * (1 + at::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x.pow(3))));
    }
    // x [L, heads, d]: position t rotates pair (j, j + d/2) by t / θ^(2j/d).
    static at::Tensor rotate(const at::Tensor& x, double theta) {
        const std::int64_t L = x.size(0), d = x.size(2);
        // Results go into a copy because a and b are views of x: writing the first half in place
        // would change a before the second formula reads it.
        auto out = x.clone();
        for (std::int64_t t = 0; t < L; ++t) {
            for (std::int64_t j = 0; j < d / 2; ++j) {
                const double angle = double(t) / std::pow(theta, 2.0 * double(j) / double(d));
                const auto a = x.select(0, t).select(1, j), b = x.select(0, t).select(1, j + d / 2);
                out.select(0, t).select(1, j).copy_(a * std::cos(angle) - b * std::sin(angle));
                out.select(0, t).select(1, j + d / 2).copy_(b * std::cos(angle) + a * std::sin(angle));
            }
        }
        return out;
    }

    TextConfiguration config_;
    std::map<std::string, at::Tensor> weights_;
};

}  // namespace nimbret::testsupport
