/*
 * Compares AudioModel with a slow second implementation of the same tower, and checks its tensor
 * table, matrix routes and refusals. A comparison test draws random tensors at tiny dimensions,
 * gives the same tensors, features and mask to the model and to ReferenceTower, and lets
 * expectMatchesReference compare the rows. The reference computes in double precision on nested
 * vectors, so agreement does not rest on the model's own kernels. The remaining tests need no
 * reference: they compare two working types or look at routes, shapes and error messages.
 */
#include <ATen/ATen.h>
#include <ATen/CPUGeneratorImpl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "EmbeddingGemma2/audio/AudioModel.h"
#include "EmbeddingGemma2/audio/AudioProcessor.h"
#include "EmbeddingGemma2/tensor/MatrixProduct.h"
#include "EmbeddingGemma2/tensor/ProductPlan.h"
#include "support/AudioCheckpoint.h"
#include "support/EmbeddingErrorMessage.h"

namespace nimbret {
namespace {

using Rows = std::vector<std::vector<double>>;  // [frame][feature]

// The tower written out from its formulas, frame by frame in double precision: direct convolutions, attention
// per query frame over the keys it may see, relative rows computed for each distance.
class ReferenceTower {
  public:
    ReferenceTower(const std::map<std::string, at::Tensor>& tensors, const AudioDimensions& d)
        : tensors_(tensors), d_(d) {}

    // Takes 128 features per frame and one mask entry per frame; the mask's length sets the frame
    // count. The mask is passed by value because it is halved together with the time axis. The
    // result has one row per position still marked 1 after two halvings: 50 valid frames become
    // 25, then 13 rows.
    Rows forward(const std::vector<float>& features, std::vector<int> mask) const {
        const std::size_t frames = mask.size();
        // [channel][time][mel]
        std::vector<Rows> x(1, Rows(frames, std::vector<double>(128)));
        for (std::size_t t = 0; t < frames; ++t) {
            for (std::size_t f = 0; f < 128; ++f) x[0][t][f] = features[t * 128 + f];
        }
        for (int g = 0; g < 2; ++g) {
            const std::string p = "audio_tower.subsample_conv_projection.layer" + std::to_string(g) + ".";
            // Masked frames are zeroed before both convolutions, not just the first. The kernel
            // spans three frames, so the first layer can put non-zero values at a masked position
            // from its neighbours, and these would leak into the second layer.
            for (auto& channel : x) {
                for (std::size_t t = 0; t < mask.size(); ++t) {
                    if (mask[t] == 0) std::fill(channel[t].begin(), channel[t].end(), 0.0);
                }
            }
            x = convolve(x, p + "conv.weight");
            // Centred normalisation over the channels of each (time, mel) position, then max(·, 0).
            std::vector<double> w = values(p + "norm.weight");
            for (std::size_t t = 0; t < x[0].size(); ++t) {
                for (std::size_t f = 0; f < x[0][t].size(); ++f) {
                    std::vector<double> column;
                    for (auto& channel : x) column.push_back(channel[t][f]);
                    // The vector normalised here runs across the channels at one position, so the
                    // weight has one entry per channel.
                    column = normalised(column, &w, true);
                    for (std::size_t c = 0; c < x.size(); ++c) x[c][t][f] = std::max(0.0, column[c]);
                }
            }
            // Output frame t of the convolution is centred on input frame 2t, so it inherits that
            // frame's mask entry. Seven entries keep 0, 2, 4 and 6, which matches the (7 + 1) / 2
            // = 4 frames convolve returns.
            std::vector<int> even;
            for (std::size_t t = 0; t < mask.size(); t += 2) even.push_back(mask[t]);
            mask = even;
        }
        Rows h(x[0].size());
        for (std::size_t t = 0; t < h.size(); ++t) {
            // Flattens mel by mel with the channels innermost, so channel c of mel f lands at f *
            // channels + c. The input projection's weights depend on this order. At standard
            // sizes, 128 mels halved twice give 32, and 32 mels times 32 channels make the 1024
            // inputs.
            for (std::size_t f = 0; f < x[0][t].size(); ++f) {
                for (auto& channel : x) h[t].push_back(channel[t][f]);
            }
        }
        h = linear(h, "audio_tower.subsample_conv_projection.input_proj_linear.weight");
        // The order within a layer matters: feed-forward, attention, light convolution,
        // feed-forward, closing norm. feedForward adds its own residual, while the sums for
        // attention and the light convolution are made here.
        for (std::int64_t i = 0; i < d_.layers; ++i) {
            const std::string p = "audio_tower.layers." + std::to_string(i) + ".";
            h = feedForward(h, p + "feed_forward1.");
            Rows a = attention(norm(guard(h), p + "norm_pre_attn.weight"), p + "self_attn.", mask);
            h = add(h, norm(guard(a), p + "norm_post_attn.weight"));
            // Unlike the attention result, this one is added without a guard or a norm after it.
            h = add(h, lightConvolution(h, p + "lconv1d."));
            h = feedForward(h, p + "feed_forward2.");
            h = norm(guard(h), p + "norm_out.weight");
        }
        Rows y = linear(h, "audio_tower.output_proj.weight");
        std::vector<double> bias = values("audio_tower.output_proj.bias");
        for (auto& row : y) {
            // This is the one projection with a bias. It is added before the normalisation, which
            // here has no weights and brings each row to a root mean square of about 1.
            for (std::size_t j = 0; j < row.size(); ++j) row[j] += bias[j];
            row = normalised(row, nullptr, false);
        }
        y = linear(y, "embed_audio.embedding_projection.weight");
        Rows kept;
        for (std::size_t t = 0; t < y.size(); ++t) {
            // Masked rows are dropped at the very end, not earlier: they keep their place in time,
            // and the light convolution, which does not look at the mask, still reads them.
            if (mask[t] == 1) kept.push_back(y[t]);
        }
        return kept;
    }

  private:
    std::vector<double> values(const std::string& name) const {
        // contiguous() puts the elements in row-major order without gaps, which the index
        // arithmetic in convolve, linear and lightConvolution relies on. A missing name throws
        // from at().
        at::Tensor t = tensors_.at(name).to(at::kDouble).contiguous();
        return std::vector<double>(t.data_ptr<double>(), t.data_ptr<double>() + t.numel());
    }
    double scalar(const std::string& name) const { return tensors_.at(name).item<double>(); }

    // 3 × 3 kernel, stride 2, padding 1.
    std::vector<Rows> convolve(const std::vector<Rows>& in, const std::string& name) const {
        std::vector<double> w = values(name);
        const std::size_t outChannels = tensors_.at(name).size(0), inChannels = in.size();
        const long frames = static_cast<long>(in[0].size()), mels = static_cast<long>(in[0][0].size());
        // With kernel 3, stride 2 and padding 1, a length n becomes n / 2 rounded up: 7 frames
        // give 4, and 128 mels give 64.
        const long outFrames = (frames + 1) / 2, outMels = (mels + 1) / 2;
        std::vector<Rows> out(outChannels, Rows(outFrames, std::vector<double>(outMels, 0.0)));
        for (std::size_t o = 0; o < outChannels; ++o) {
            for (long t = 0; t < outFrames; ++t) {
                for (long f = 0; f < outMels; ++f) {
                    double sum = 0;
                    for (std::size_t i = 0; i < inChannels; ++i) {
                        for (long kt = 0; kt < 3; ++kt) {
                            for (long kf = 0; kf < 3; ++kf) {
                                // The kernel covers 2t - 1 to 2t + 1. For t = 0 its first row
                                // falls on frame -1 and is skipped, which equals padding with
                                // zeros.
                                long st = 2 * t + kt - 1, sf = 2 * f + kf - 1;
                                if (st < 0 || st >= frames || sf < 0 || sf >= mels) continue;
                                // The weight is laid out as [out][in][3][3]. With two input
                                // channels, o = 1, i = 0, kt = 2, kf = 1 gives ((2 + 0) * 3 + 2) *
                                // 3 + 1 = 25.
                                sum += w[((o * inChannels + i) * 3 + kt) * 3 + kf] * in[i][st][sf];
                            }
                        }
                    }
                    out[o][t][f] = sum;
                }
            }
        }
        return out;
    }

    // Divides by the root mean square, after subtracting the mean if `centred`, then multiplies by
    // the weights; a null `w` stands for weights of 1. For {3, 1} centred, the mean 2 leaves {1,
    // -1}, whose mean square is 1, so the result is about {1, -1} times the weights. The 1e-6
    // under the root keeps an all-zero vector at zero instead of dividing 0 by 0.
    static std::vector<double> normalised(std::vector<double> v, const std::vector<double>* w, bool centred) {
        double mean = 0;
        if (centred) {
            for (double x : v) mean += x / static_cast<double>(v.size());
            for (double& x : v) x -= mean;
        }
        double squares = 0;
        for (double x : v) squares += x * x / static_cast<double>(v.size());
        for (std::size_t i = 0; i < v.size(); ++i)
            v[i] = v[i] / std::sqrt(squares + 1e-6) * (w ? (*w)[i] : 1.0);
        return v;
    }

    Rows norm(Rows rows, const std::string& name) const {
        std::vector<double> w = values(name);
        for (auto& row : rows) row = normalised(row, &w, false);
        return rows;
    }

    // Applied ahead of a norm so that an infinite value enters the sum of squares as 1e10. Left
    // infinite, it would turn itself into NaN and the finite values of its row into zeros.
    static Rows guard(Rows rows) {
        for (auto& row : rows) {
            for (double& x : row) x = std::clamp(x, -1e10, 1e10);
        }
        return rows;
    }

    // Works on its own copy of `a`, so the caller's residual input stays unchanged. `b` needs at
    // least as many rows and columns as `a`.
    static Rows add(Rows a, const Rows& b, double weight = 1.0) {
        for (std::size_t t = 0; t < a.size(); ++t) {
            for (std::size_t j = 0; j < a[t].size(); ++j) a[t][j] += weight * b[t][j];
        }
        return a;
    }

    static Rows apply(Rows rows, const std::function<double(double)>& f) {
        for (auto& row : rows) {
            for (double& x : row) x = f(x);
        }
        return rows;
    }

    // The weight is stored as [out][in], so each output value is one weight row times the frame's
    // vector. The input width is taken from the weight, so rows of `x` must be at least that long.
    Rows linear(const Rows& x, const std::string& name) const {
        std::vector<double> w = values(name);
        const std::size_t out = tensors_.at(name).size(0), in = tensors_.at(name).size(1);
        Rows y(x.size(), std::vector<double>(out, 0.0));
        for (std::size_t t = 0; t < x.size(); ++t) {
            for (std::size_t o = 0; o < out; ++o) {
                for (std::size_t i = 0; i < in; ++i) y[t][o] += w[o * in + i] * x[t][i];
            }
        }
        return y;
    }

    // Limits the values before and after the matrix product, using four scalars stored beside the
    // `.linear.weight` tensor under the same prefix. std::clamp requires each minimum to be no
    // greater than its maximum, so the test tensors must hold ordered bounds.
    Rows clipped(const Rows& x, const std::string& c) const {
        const double inMin = scalar(c + ".input_min"), inMax = scalar(c + ".input_max");
        const double outMin = scalar(c + ".output_min"), outMax = scalar(c + ".output_max");
        Rows y =
            linear(apply(x, [&](double v) { return std::clamp(v, inMin, inMax); }), c + ".linear.weight");
        return apply(y, [&](double v) { return std::clamp(v, outMin, outMax); });
    }

    // This is v times sigmoid(v). For a very negative v the exponential overflows to infinity and
    // the quotient goes to zero, not NaN.
    static double silu(double v) { return v / (1.0 + std::exp(-v)); }
    static double sigmoid(double v) { return 1.0 / (1.0 + std::exp(-v)); }

    // The half-weighted result is added to `x` as it came in, not to its guarded and normalised
    // form.
    Rows feedForward(const Rows& x, const std::string& f) const {
        Rows h = norm(guard(x), f + "pre_layer_norm.weight");
        h = clipped(apply(clipped(h, f + "ffw_layer_1"), silu), f + "ffw_layer_2");
        return add(x, norm(guard(h), f + "post_layer_norm.weight"), 0.5);
    }

    Rows attention(const Rows& x, const std::string& s, const std::vector<int>& mask) const {
        const long frames = static_cast<long>(x.size());
        // Each head owns a consecutive slice of `depth` values in a row, from h * depth up to (h +
        // 1) * depth. Queries, keys, values, relative rows and the output all use the same slices.
        const std::size_t heads = d_.heads, depth = d_.headDimension(), half = d_.hidden / 2;
        std::vector<double> perDim = values(s + "per_dim_scale");
        Rows q = clipped(x, s + "q_proj"), k = clipped(x, s + "k_proj"), v = clipped(x, s + "v_proj");
        for (auto& row : q) {
            for (std::size_t j = 0; j < row.size(); ++j) {
                // The logarithm of 1 + exp is softplus, which keeps the learned scale positive. A
                // stored value of 0 gives log 2, which cancels the division, so the factor is then
                // plain 1 / sqrt(depth). The heads share the scales, hence j % depth.
                row[j] *= 1.0 / std::sqrt(static_cast<double>(depth)) / std::log(2.0) *
                          std::log(1.0 + std::exp(perDim[j % depth]));
            }
        }
        for (auto& row : k) {
            // A fixed factor of about 1.895, which is softplus(1) / log 2. It applies to the keys
            // alone; the relative rows added to them later are not scaled.
            for (double& value : row) value *= std::log(1.0 + std::exp(1.0)) / std::log(2.0);
        }
        // relative[distance] for distances 0 … 12
        Rows sinusoids(13, std::vector<double>(d_.hidden));
        // Sines fill the first half of a row and cosines the second. The rate falls from 1 at j =
        // 0 to 1e-4 at j = half - 1, so `half` must exceed 1. Distance 0 gives zeros followed by
        // ones.
        for (std::size_t distance = 0; distance < 13; ++distance) {
            for (std::size_t j = 0; j < half; ++j) {
                double tau =
                    std::exp(-static_cast<double>(j) * std::log(1e4) / static_cast<double>(half - 1));
                sinusoids[distance][j] = std::sin(static_cast<double>(distance) * tau);
                sinusoids[distance][half + j] = std::cos(static_cast<double>(distance) * tau);
            }
        }
        Rows relative = linear(sinusoids, s + "relative_k_proj.weight");

        Rows out(frames, std::vector<double>(d_.hidden, 0.0));
        for (long query = 0; query < frames; ++query) {
            for (std::size_t h = 0; h < heads; ++h) {
                std::vector<long> keys;
                std::vector<double> logits;
                // A query sees itself and up to 11 earlier frames, never a later one: query 15
                // reads keys 4 to 15, query 3 reads keys 0 to 3.
                for (long key = std::max(0L, query - 11); key <= query; ++key) {
                    // The mask removes keys, not queries, so a masked frame still gets an output
                    // row from the valid frames it can see.
                    if (mask[key] != 1) continue;
                    double logit = 0;
                    for (std::size_t j = h * depth; j < (h + 1) * depth; ++j) {
                        // Expands to query times key plus query times relative row, which makes
                        // the score depend on the distance as well as the content.
                        logit += q[query][j] * (k[key][j] + relative[query - key][j]);
                    }
                    keys.push_back(key);
                    // A soft cap: scores stay within ±50 while small ones barely change. A logit
                    // of 5 becomes about 4.98, and 100 becomes about 48.2.
                    logits.push_back(50.0 * std::tanh(logit / 50.0));
                }
                // Reached when the query and every earlier frame in its window are masked. Softmax
                // has nothing to normalise then, and max_element would return an end iterator that
                // must not be dereferenced.
                if (keys.empty()) {
                    // No key to see: equal weights over the block's whole window of 24 frames (zeros outside
                    // the clip).
                    long block = query / 12;
                    // Query 15 lies in block 1 and averages frames 0 to 23; query 3 lies in block
                    // 0, whose window is -12 to 11, so frames 0 to 11 contribute. The divisor
                    // stays 24 in both cases. The values of masked and later frames count here
                    // too.
                    for (long key = 12 * block - 12; key < 12 * block + 12; ++key) {
                        if (key < 0 || key >= frames) continue;
                        for (std::size_t j = h * depth; j < (h + 1) * depth; ++j)
                            out[query][j] += v[key][j] / 24.0;
                    }
                    continue;
                }
                double top = *std::max_element(logits.begin(), logits.end()), total = 0;
                // Subtracting the largest logit leaves the softmax weights unchanged but makes the
                // largest exponential 1, so nothing overflows and `total` is at least 1. The inner
                // assignment also stores each exponential for the weighting below.
                for (double& logit : logits) total += (logit = std::exp(logit - top));
                for (std::size_t i = 0; i < keys.size(); ++i) {
                    for (std::size_t j = h * depth; j < (h + 1) * depth; ++j) {
                        out[query][j] += logits[i] / total * v[keys[i]][j];
                    }
                }
            }
        }
        // The heads wrote to separate slices of `out`, so they are already joined when the last
        // projection runs.
        return clipped(out, s + "post");
    }

    Rows lightConvolution(const Rows& x, const std::string& p) const {
        const std::size_t hidden = d_.hidden;
        Rows h = clipped(norm(x, p + "pre_layer_norm.weight"), p + "linear_start");
        for (auto& row : h) {
            // linear_start yields twice the hidden width: the first half holds values, the second
            // their gates. A gate of 0 halves its value. The gates must be used before resize
            // drops them.
            for (std::size_t j = 0; j < hidden; ++j) row[j] *= sigmoid(row[hidden + j]);
            row.resize(hidden);
        }
        std::vector<double> w = values(p + "depthwise_conv1d.weight");
        Rows c(h.size(), std::vector<double>(hidden, 0.0));
        for (long t = 0; t < static_cast<long>(h.size()); ++t) {
            for (std::size_t j = 0; j < hidden; ++j) {
                for (long tap = 0; tap < 5; ++tap) {
                    // The five taps read frames t - 4 to t, so no later frame contributes. At t =
                    // 1, taps 0 to 2 fall before the clip and count as zero, tap 3 reads frame 0
                    // and tap 4 reads frame 1. Each feature has its own five weights and does not
                    // mix with the others.
                    long source = t - 4 + tap;
                    if (source >= 0) c[t][j] += w[j * 5 + tap] * h[source][j];
                }
            }
        }
        c = apply(norm(guard(c), p + "conv_norm.weight"), silu);
        return clipped(c, p + "linear_end");
    }

    // A reference, not a copy: the map given to the constructor must outlive the tower, so passing
    // a temporary would leave it dangling.
    const std::map<std::string, at::Tensor>& tensors_;
    AudioDimensions d_;
};

// Normal values with mean -3 and deviation 2, 128 per frame. A generator of its own makes the
// result depend on the seed alone, not on which tests ran before.
std::vector<float> randomFeatures(std::size_t frames, std::uint64_t seed) {
    at::Generator generator = at::detail::createCPUGenerator(seed);
    at::Tensor t = at::randn({static_cast<std::int64_t>(frames * 128)}, generator, at::kFloat) * 2.0 - 3.0;
    return std::vector<float>(t.data_ptr<float>(), t.data_ptr<float>() + t.numel());
}

// The row count and row width are checked before the values are indexed. A failed ASSERT leaves
// this helper but not the calling test, which goes on with its next case.
void expectMatchesReference(const at::Tensor& output, const Rows& expected, double tolerance) {
    ASSERT_EQ(output.dim(), 2);
    ASSERT_EQ(output.size(0), static_cast<std::int64_t>(expected.size()));
    at::Tensor values = output.to(at::kDouble).contiguous();
    double largest = 0;
    for (std::size_t t = 0; t < expected.size(); ++t) {
        ASSERT_EQ(output.size(1), static_cast<std::int64_t>(expected[t].size()));
        for (std::size_t j = 0; j < expected[t].size(); ++j) {
            double got = values[t][j].item<double>();
            ASSERT_NEAR(got, expected[t][j], tolerance) << "row " << t << " value " << j;
            largest = std::max(largest, std::fabs(expected[t][j]));
        }
    }
    // An expectation without rows fails here too, because `largest` then stays 0.
    EXPECT_GT(largest, 0.1) << "the reference must produce more than zeros to compare";
}

TEST(AudioModel, TinyTowerMatchesTheReferenceFormulas) {
    const AudioDimensions d = testsupport::tinyAudioDimensions();
    const auto tensors = testsupport::randomAudioTensors(d, 7);
    AudioModel model(testsupport::stored(tensors), d, at::kFloat);
    ReferenceTower reference(tensors, d);
    // Frame counts around the attention's block edges after subsampling: 13 subsampled frames put frame 12 as
    // the first of block 1; 29 give three blocks; 1 gives one frame.
    for (std::size_t frames : {1u, 50u, 116u}) {
        // The frame count doubles as the seed, so each length gets its own reproducible features.
        std::vector<float> features = randomFeatures(frames, frames);
        std::vector<std::int32_t> mask(frames, 1);
        at::Tensor output = model.forward(features, mask);
        EXPECT_EQ(output.scalar_type(), at::kFloat);
        expectMatchesReference(output,
                               reference.forward(features, std::vector<int>(mask.begin(), mask.end())), 2e-4);
    }
}

TEST(AudioModel, MaskedFramesAreNeitherKeysNorOutputRows) {
    const AudioDimensions d = testsupport::tinyAudioDimensions();
    const auto tensors = testsupport::randomAudioTensors(d, 11);
    AudioModel model(testsupport::stored(tensors), d, at::kFloat);
    ReferenceTower reference(tensors, d);
    // A clip from the processor (valid prefix, empty tail) and a mask with holes that survive subsampling.
    std::vector<float> samples(7180);  // 45 frames, the last one empty
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.6f * std::sin(0.05f * static_cast<float>(i));
    // The last frame has index 44, a multiple of 4, so it survives both halvings as position 11.
    // The output therefore has 11 rows, not 12.
    PreparedAudio clip = AudioProcessor::prepare(samples, 16000);
    std::vector<float> holedFeatures = randomFeatures(96, 3);
    std::vector<std::int32_t> holed(96, 1);
    // Of these, 8, 40, 44, 60 and 64 are multiples of 4 and remain as masked positions 2, 10, 11,
    // 15 and 16, so 19 of the 24 positions give rows. The others are dropped by the halvings and
    // matter through the zeroing before the convolutions.
    for (std::size_t t : {8u, 9u, 10u, 11u, 40u, 44u, 45u, 60u, 61u, 62u, 63u, 64u, 65u, 66u, 67u})
        holed[t] = 0;

    struct Case {
        const char* name;
        std::vector<float> features;
        std::vector<std::int32_t> mask;
    };
    for (const Case& c :
         {Case{"prepared clip", clip.features, clip.mask}, Case{"holes", holedFeatures, holed}}) {
        at::Tensor output = model.forward(c.features, c.mask);
        std::size_t softTokens = 0;
        // Two halvings keep every fourth mask entry, so counting those predicts the number of rows
        // without using the reference.
        for (std::size_t t = 0; t < c.mask.size(); t += 4) softTokens += static_cast<std::size_t>(c.mask[t]);
        EXPECT_EQ(output.size(0), static_cast<std::int64_t>(softTokens)) << c.name;
        expectMatchesReference(
            output, reference.forward(c.features, std::vector<int>(c.mask.begin(), c.mask.end())), 2e-4);
    }
    // Protects the premise of the first case: if framing made the last frame valid, a masked tail
    // would no longer be covered.
    ASSERT_NE(clip.mask.back(), 1) << "the processor's clip should end in an empty frame";
}

TEST(AudioModel, RunsInBFloat16CloseToFloat32) {
    const AudioDimensions d = testsupport::tinyAudioDimensions();
    const auto tensors = testsupport::randomAudioTensors(d, 5);
    std::vector<float> features = randomFeatures(64, 9);
    std::vector<std::int32_t> mask(64, 1);
    at::Tensor exact = AudioModel(testsupport::stored(tensors), d, at::kFloat).forward(features, mask);
    at::Tensor reduced = AudioModel(testsupport::stored(tensors), d, at::kBFloat16).forward(features, mask);
    EXPECT_EQ(reduced.scalar_type(), at::kBFloat16);
    ASSERT_EQ(reduced.sizes(), exact.sizes());
    double error = (reduced.to(at::kFloat) - exact).abs().max().item<double>();
    double scale = exact.abs().max().item<double>();
    // The bound is relative to the largest float32 output because the outputs' size depends on the
    // random tensors. bfloat16 carries 8 significant bits, so rounding builds up over the layers
    // and a tight tolerance would fail.
    EXPECT_LT(error, 0.1 * scale);
}

// Each matrix on the route the text and vision towers' stores take for it in the working type.
TEST(AudioModel, HoldsItsMatricesAsTheOtherTowersDo) {
    const AudioDimensions d = testsupport::tinyAudioDimensions();
    const auto tensors = testsupport::stored(testsupport::randomAudioTensors(d, 5));
    const AudioModel f32(tensors, d, at::kFloat);
    const AudioModel bf16(tensors, d, at::kBFloat16);
    // The expected bfloat16 route depends on the machine running the test, so it is asked for
    // here, not fixed.
    const auto bf16Route = fastBFloat16Products() ? ProductPlan::Route::packed : ProductPlan::Route::plain;
    int matrices = 0;
    for (const AudioTensorShape& tensor : expectedAudioTensors(d)) {
        // Leaves out convolution kernels, norm weights and scalar bounds, which do not have two
        // dimensions.
        if (tensor.shape.size() != 2) continue;
        SCOPED_TRACE(tensor.name);
        ++matrices;
        EXPECT_EQ(f32.weights().plan(tensor.name).route(), ProductPlan::Route::panels);
        EXPECT_EQ(bf16.weights().plan(tensor.name).route(), bf16Route);
    }
    EXPECT_GT(matrices, 0);
}

TEST(AudioModel, ExpectedTensorTableAtStandardSizes) {
    auto tensors = expectedAudioTensors(AudioDimensions::standard());
    std::set<std::string> names;
    std::size_t scalars = 0;
    for (const auto& tensor : tensors) {
        names.insert(tensor.name);
        // An empty shape marks a scalar; the comparison adds 1 or 0.
        scalars += tensor.shape.empty();
    }
    // Each of the 12 layers has 62 tensors: 10 clipped linears with 5 tensors each, and 12 others.
    // That makes 744, and 8 tensors outside the layers bring it to 752. The equal size of the set
    // of names shows that none is listed twice.
    EXPECT_EQ(tensors.size(), 752u);
    EXPECT_EQ(names.size(), 752u);
    // 120 clipped linears, each with four scalar bounds.
    EXPECT_EQ(audioClippedLinears(AudioDimensions::standard()).size(), 120u);
    EXPECT_EQ(scalars, 480u);
    auto shapeOf = [&](const std::string& name) {
        for (const auto& tensor : tensors) {
            if (tensor.name == name) return tensor.shape;
        }
        // A shape no tensor can have, so a missing name also fails the comparison with a scalar's
        // empty shape.
        return std::vector<std::int64_t>{-1};
    };
    EXPECT_EQ(shapeOf("audio_tower.subsample_conv_projection.layer1.conv.weight"),
              (std::vector<std::int64_t>{32, 128, 3, 3}));
    EXPECT_EQ(shapeOf("audio_tower.subsample_conv_projection.input_proj_linear.weight"),
              (std::vector<std::int64_t>{1024, 1024}));
    EXPECT_EQ(shapeOf("audio_tower.layers.11.lconv1d.depthwise_conv1d.weight"),
              (std::vector<std::int64_t>{1024, 1, 5}));
    EXPECT_EQ(shapeOf("audio_tower.layers.0.feed_forward2.ffw_layer_1.linear.weight"),
              (std::vector<std::int64_t>{4096, 1024}));
    EXPECT_EQ(shapeOf("audio_tower.layers.3.self_attn.per_dim_scale"), (std::vector<std::int64_t>{128}));
    EXPECT_EQ(shapeOf("audio_tower.layers.3.self_attn.post.output_max"), (std::vector<std::int64_t>{}));
}

TEST(AudioModel, RefusesTensorsThatDoNotFit) {
    const AudioDimensions d = testsupport::tinyAudioDimensions();
    const auto good = testsupport::randomAudioTensors(d, 1);
    const std::string scalar = "audio_tower.layers.1.self_attn.k_proj.input_max";
    const std::string matrix = "audio_tower.layers.0.lconv1d.linear_end.linear.weight";
    struct Case {
        const char* name;
        std::function<void(std::map<std::string, at::Tensor>&)> change;
        std::string message;
    };
    // Scalars and matrices are tried separately. Reshaping to [1] keeps the single value but
    // changes the number of dimensions, which is enough for a refusal. The last case is the
    // accepted one: bfloat16 weights load into a float32 model.
    const std::vector<Case> cases = {
        {"missing tensor", [](auto& t) { t.erase("audio_tower.output_proj.bias"); },
         "Audio weight keys mismatch"},
        {"extra tensor", [](auto& t) { t["audio_tower.extra.weight"] = at::zeros({2}); },
         "Audio weight keys mismatch"},
        {"scalar of shape [1]", [&](auto& t) { t[scalar] = t[scalar].reshape({1}); },
         "Unsupported audio tensor: " + scalar},
        {"matrix of another shape",
         [&](auto& t) {
             t[matrix] = at::zeros({16, 17});
         },
         "Unsupported audio tensor: " + matrix},
        {"float16 tensor", [&](auto& t) { t[matrix] = t[matrix].to(at::kHalf); },
         "Unsupported audio tensor: " + matrix},
        {"float64 scalar", [&](auto& t) { t[scalar] = t[scalar].to(at::kDouble); },
         "Unsupported audio tensor: " + scalar},
        {"bfloat16 tensors", [&](auto& t) { t[matrix] = t[matrix].to(at::kBFloat16); }, "(no error)"},
    };
    for (const Case& c : cases) {
        // Copying the map shares the tensors' storage, but the cases replace or erase entries and
        // do not write into a tensor, so `good` stays intact for the next case.
        auto tensors = good;
        c.change(tensors);
        EXPECT_EQ(testsupport::embeddingErrorMessage(
                      [&] { AudioModel(testsupport::stored(tensors), d, at::kFloat); }),
                  c.message)
            << c.name;
    }
}

}  // namespace
}  // namespace nimbret
