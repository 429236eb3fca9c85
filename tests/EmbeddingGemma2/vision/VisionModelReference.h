/*
 * Computes the expected soft tokens from a prepared picture and a map of named weights. Values
 * travel through flat row-major vectors, one row per patch: pixels are projected and given
 * position vectors, pass through the layers, then are pooled and projected to the output width.
 * Each layer adds an attention result and a gated feed-forward result to the running state, with
 * normalisation before and after each. Weights are looked up and converted to double at each use,
 * so the cost suits tiny sizes only.
 */
#pragma once

// A plain-loop transcription of the vision tower's forward pass, in double precision, for comparing the
// tensor implementation against on tiny sizes. Pooling here is by each patch's block of its stated grid
// position, not by reshaping, and the rotary embedding turns explicit channel pairs.

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <ATen/ATen.h>

#include "EmbeddingGemma2/vision/PreparedImage.h"
#include "EmbeddingGemma2/vision/VisionModel.h"

namespace nimbret::testsupport {

// Head indexing assumes that `hidden` equals heads × headDim, and `rotate` needs headDim to be a
// multiple of 4. Neither is checked here.
class VisionReference {
  public:
    VisionReference(const VisionDimensions& d, const std::map<std::string, at::Tensor>& weights)
        : d_(d), weights_(weights) {}

    // [softTokens × output] row-major.
    std::vector<double> forward(const PreparedImage& image) const {
        // Only real patches are counted. They must come first in the picture's buffers, since the
        // padding slots behind them are never read.
        const std::int64_t n = image.patchCount();
        const std::int64_t hd = d_.hidden;
        std::vector<double> x(n * 768);
        // Maps samples from 0...1 to −1...1; 0.25 becomes −0.5.
        for (std::int64_t i = 0; i < n * 768; ++i) x[i] = (double(image.pixels[i]) - 0.5) * 2;
        std::vector<double> h = matmul(x, n, "vision_tower.patch_embedder.input_proj.weight");
        const at::Tensor table = weight("vision_tower.patch_embedder.position_embedding_table");
        for (std::int64_t t = 0; t < n; ++t) {
            for (std::int64_t c = 0; c < hd; ++c) {
                // The table is indexed by axis, grid index and channel: axis 0 takes the column,
                // axis 1 the row.
                h[t * hd + c] += table[0][image.positions[2 * t]][c].item<double>() +
                                 table[1][image.positions[2 * t + 1]][c].item<double>();
            }
        }
        for (std::int64_t layer = 0; layer < d_.layers; ++layer) {
            const std::string p = "vision_tower.encoder.layers." + std::to_string(layer) + ".";
            const std::vector<double> a = norm(h, hd, p + "input_layernorm.weight");
            // Queries and keys are normalised per head, in groups of headDim, and only then
            // rotated.
            std::vector<double> q = norm(matmul(a, n, p + "self_attn.q_proj.linear.weight"), d_.headDim,
                                         p + "self_attn.q_norm.weight");
            std::vector<double> k = norm(matmul(a, n, p + "self_attn.k_proj.linear.weight"), d_.headDim,
                                         p + "self_attn.k_norm.weight");
            // Values are normalised without a learned weight and are not rotated, so the rotary
            // positions affect only the attention scores.
            const std::vector<double> v =
                norm(matmul(a, n, p + "self_attn.v_proj.linear.weight"), d_.headDim, "");
            rotate(q, image, n);
            rotate(k, image, n);
            std::vector<double> o(n * hd, 0.0);
            std::vector<double> scores(n);
            for (std::int64_t head = 0; head < d_.heads; ++head) {
                const std::int64_t base = head * d_.headDim;
                for (std::int64_t i = 0; i < n; ++i) {
                    // Subtracting the largest score makes the largest exponent 0, so `exp` cannot
                    // overflow. Scores 1000 and 999 become 1 and 0.368, then weights 0.731 and
                    // 0.269.
                    double top = -1e300;
                    for (std::int64_t j = 0; j < n; ++j) {
                        double s = 0;
                        for (std::int64_t c = 0; c < d_.headDim; ++c)
                            s += q[i * hd + base + c] * k[j * hd + base + c];
                        scores[j] = s;
                        top = std::max(top, s);
                    }
                    double total = 0;
                    // The assignment inside the sum stores the exponential for the next loop while
                    // adding it to the total.
                    for (std::int64_t j = 0; j < n; ++j) total += scores[j] = std::exp(scores[j] - top);
                    for (std::int64_t j = 0; j < n; ++j) {
                        for (std::int64_t c = 0; c < d_.headDim; ++c) {
                            o[i * hd + base + c] += scores[j] / total * v[j * hd + base + c];
                        }
                    }
                }
            }
            const std::vector<double> attended = norm(matmul(o, n, p + "self_attn.o_proj.linear.weight"), hd,
                                                      p + "post_attention_layernorm.weight");
            // `h` has stayed unchanged since the layer began, so this adds to the state before
            // normalisation. The feed-forward half must start from the updated `h`.
            for (std::size_t i = 0; i < h.size(); ++i) h[i] += attended[i];
            const std::vector<double> f = norm(h, hd, p + "pre_feedforward_layernorm.weight");
            const std::vector<double> gate = matmul(f, n, p + "mlp.gate_proj.linear.weight");
            std::vector<double> up = matmul(f, n, p + "mlp.up_proj.linear.weight");
            for (std::size_t i = 0; i < up.size(); ++i) {
                const double g = gate[i];
                // The tanh form of GELU, applied to the gate and multiplied into `up`. A gate of 0
                // gives 0, a gate of 1 about 0.841.
                up[i] *= 0.5 * g * (1 + std::tanh(0.7978845608028654 * (g + 0.044715 * g * g * g)));
            }
            const std::vector<double> down = norm(matmul(up, n, p + "mlp.down_proj.linear.weight"), hd,
                                                  p + "post_feedforward_layernorm.weight");
            for (std::size_t i = 0; i < h.size(); ++i) h[i] += down[i];
        }
        // Soft token of block (row / 3, column / 3): the mean of its nine patches.
        const std::int64_t blockColumns = image.width / 48;
        const std::int64_t tokens = n / 9;
        std::vector<double> pooled(tokens * hd, 0.0);
        for (std::int64_t t = 0; t < n; ++t) {
            // The integer division by 3 must come before the multiplication. In a picture 144 wide
            // there are 3 block columns, so the patch at column 7, row 4 goes to 4 / 3 × 3 + 7 / 3
            // = 5.
            const std::int64_t token =
                image.positions[2 * t + 1] / 3 * blockColumns + image.positions[2 * t] / 3;
            // Adding ninths gives a mean because each full 3 × 3 block supplies exactly nine
            // patches.
            for (std::int64_t c = 0; c < hd; ++c) pooled[token * hd + c] += h[t * hd + c] / 9;
        }
        // The next normalisation nearly cancels this factor. What remains is its effect on
        // epsilon, which acts as if divided by `hidden`.
        for (double& value : pooled) value *= std::sqrt(double(hd));
        return matmul(norm(pooled, hd, ""), tokens, "embed_vision.embedding_projection.weight");
    }

  private:
    at::Tensor weight(const std::string& name) const {
        // An unknown name throws. The contiguous copy lets `matmul` walk the data as plain rows.
        return weights_.at(name).to(at::kDouble).contiguous();
    }

    // rows × in times the transposed [out, in] weight.
    std::vector<double> matmul(const std::vector<double>& x, std::int64_t rows,
                               const std::string& name) const {
        const at::Tensor w = weight(name);
        const std::int64_t out = w.size(0), in = w.size(1);
        // The pointer is valid only while `w` lives, so the tensor must stay in a local variable.
        // `x` must hold rows × in values; the loops do not check it.
        const double* wp = w.data_ptr<double>();
        std::vector<double> y(rows * out, 0.0);
        for (std::int64_t r = 0; r < rows; ++r)
            for (std::int64_t o = 0; o < out; ++o) {
                double s = 0;
                for (std::int64_t i = 0; i < in; ++i) s += x[r * in + i] * wp[o * in + i];
                y[r * out + o] = s;
            }
        return y;
    }

    // RMS normalisation over consecutive groups of `width` values, times the named weight if any.
    std::vector<double> norm(std::vector<double> x, std::int64_t width, const std::string& name) const {
        at::Tensor w = name.empty() ? at::Tensor() : weight(name);
        for (std::size_t start = 0; start < x.size(); start += width) {
            double meanSquare = 0;
            for (std::int64_t c = 0; c < width; ++c)
                meanSquare += x[start + c] * x[start + c] / double(width);
            // Epsilon inside the root keeps the factor finite for an all-zero group, which stays
            // zero.
            const double factor = 1 / std::sqrt(meanSquare + d_.eps);
            for (std::int64_t c = 0; c < width; ++c) {
                x[start + c] *= factor * (name.empty() ? 1.0 : w[c].item<double>());
            }
        }
        return x;
    }

    // Channel pairs (j, j + quarter) of each half of each head turn by position × θ^(−2j / half).
    void rotate(std::vector<double>& x, const PreparedImage& image, std::int64_t n) const {
        // The first half of a head turns by the column, the second by the row. With headDim 8,
        // `quarter` is 2 and each half pairs channels (0, 2) and (1, 3), at angles position and
        // position / √θ. Position 0 turns nothing.
        const std::int64_t half = d_.headDim / 2, quarter = half / 2;
        for (std::int64_t t = 0; t < n; ++t)
            for (std::int64_t head = 0; head < d_.heads; ++head)
                for (std::int64_t axis = 0; axis < 2; ++axis) {
                    double* v = x.data() + t * d_.hidden + head * d_.headDim + axis * half;
                    const double position = image.positions[2 * t + axis];
                    for (std::int64_t j = 0; j < quarter; ++j) {
                        const double angle =
                            position / std::pow(double(d_.ropeTheta), 2.0 * j / double(half));
                        // Both old values are saved first because each new value needs both.
                        const double a = v[j], b = v[j + quarter];
                        v[j] = a * std::cos(angle) - b * std::sin(angle);
                        v[j + quarter] = b * std::cos(angle) + a * std::sin(angle);
                    }
                }
    }

    VisionDimensions d_;
    // Held by reference, so the map must outlive this object; a temporary map would be gone before
    // `forward` runs in a later statement.
    const std::map<std::string, at::Tensor>& weights_;
};

}  // namespace nimbret::testsupport
