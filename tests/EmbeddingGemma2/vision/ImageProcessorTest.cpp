/*
 * Exercises the path from an RGB picture to model input: choosing a target size, cubic resizing,
 * then cutting into patches with grid positions and padding. Sizes and small resizes are compared
 * with fixed numbers, larger resizes byte for byte with a slow second implementation in this file.
 * Pictures come from a seeded generator, so a failure repeats exactly. The grid arithmetic rests
 * on patches of 16 × 16 pixels and soft tokens of 3 × 3 patches, hence the recurring 48.
 */
#include "EmbeddingGemma2/vision/ImageProcessor.h"

#include <gtest/gtest.h>

#include <cmath>

#include "support/EmbeddingErrorMessage.h"

namespace nimbret {
namespace {

using testsupport::embeddingErrorMessage;

// The 32-bit state wraps on overflow, which is defined for unsigned values, and its top byte
// becomes the sample. The same seed therefore gives the same picture on every platform.
RGBImage noiseImage(std::int64_t width, std::int64_t height, std::uint32_t seed) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(width * height * 3));
    for (auto& byte : bytes) byte = std::uint8_t((seed = seed * 1664525u + 1013904223u) >> 24);
    return RGBImage(width, height, std::move(bytes));
}

struct TargetCase {
    std::int64_t width, height, budget;
    std::int64_t targetWidth, targetHeight, softTokens;
};

// The expected sizes follow from scaling the picture to an area of budget × 48 × 48 and rounding
// each side down to a multiple of 48. For 4000 × 3000 at 280 the factor is about 0.232, giving 927
// × 696, then 912 × 672, or 19 × 14 = 266 tokens. A side that would round to 0 becomes 48, and the
// other is then capped at budget × 48, as in 20000 × 1 → 13440 × 48. Small pictures are enlarged
// by the same rule.
TEST(ImageProcessorTest, TargetSizes) {
    const TargetCase cases[] = {
        {1, 1, 280, 768, 768, 256},        {768, 768, 280, 768, 768, 256},
        {4000, 3000, 280, 912, 672, 266},  {3000, 4000, 280, 672, 912, 266},
        {1920, 1080, 280, 1056, 576, 264}, {20000, 20000, 280, 768, 768, 256},
        {1920, 1080, 140, 720, 384, 120},  {1, 20000, 140, 48, 6720, 140},
        {1920, 1080, 70, 528, 288, 66},    {640, 480, 70, 432, 336, 63},
        {20000, 10, 70, 3360, 48, 70},     {20000, 1, 280, 13440, 48, 280},
        {100, 1, 280, 8016, 48, 167},
    };
    for (const TargetCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height) + " @" +
                     std::to_string(c.budget));
        const auto [w, h] = ImageProcessor::targetSize(c.width, c.height, c.budget);
        EXPECT_EQ(w, c.targetWidth);
        EXPECT_EQ(h, c.targetHeight);
        // The token count is a product of whole blocks, so it may stay below the budget but must
        // not exceed it.
        EXPECT_EQ((w / 48) * (h / 48), c.softTokens);
    }
}

TEST(ImageProcessorTest, BadBudgetsAndSidesAreRefused) {
    const std::string budget = "Image budget must be 70, 140 or 280; dimensions must be 1...20000";
    const std::tuple<std::int64_t, std::int64_t, std::int64_t> cases[] = {
        {100, 100, 100}, {0, 10, 280}, {10, 0, 280}, {20001, 10, 280}, {10, 20001, 70}, {10, 10, 0}};
    for (const auto& [w, h, b] : cases) {
        EXPECT_EQ(embeddingErrorMessage([&] { ImageProcessor::targetSize(w, h, b); }), budget)
            << w << "x" << h << " @" << b;
    }
    // `prepare` has to refuse a bad budget with the same message as `targetSize`, even when the
    // picture itself is valid.
    const RGBImage image = noiseImage(4, 4, 1);
    EXPECT_EQ(embeddingErrorMessage([&] { ImageProcessor::prepare(image, 100); }), budget);
}

TEST(ImageProcessorTest, ResizeTargetsAreChecked) {
    const RGBImage image = noiseImage(4, 4, 1);
    // 8000 × 6000 has both sides in range; its 48,000,000 pixels are what make it invalid.
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{0, 4}, {4, 0}, {20001, 1}, {8000, 6000}}) {
        EXPECT_EQ(embeddingErrorMessage([&] { ImageProcessor::resize(image, w, h); }),
                  "Invalid resize target")
            << w << "x" << h;
    }
}

// Values worked out by hand from the kernel, the window rule and the 22-bit rounding: 2 → 4 samples has
// weights (4564390, −370086), (3325484, 868820), (868820, 3325484), (−370086, 4564390).
TEST(ImageProcessorTest, CubicResizeMatchesFixedPointArithmetic) {
    // Green holds 255 − s while red and blue hold s, so a mix-up between neighbouring channels
    // shows in the results.
    auto row = [](std::vector<std::uint8_t> samples) {
        std::vector<std::uint8_t> bytes;
        for (std::uint8_t s : samples) bytes.insert(bytes.end(), {s, std::uint8_t(255 - s), s});
        return bytes;
    };
    auto channel = [](const RGBImage& image, int c) {
        std::vector<int> out;
        for (std::size_t i = c; i < image.bytes().size(); i += 3) out.push_back(image.bytes()[i]);
        return out;
    };
    const RGBImage two(2, 1, row({0, 255}));
    // Second output: (868820 × 255 + 2^21) >> 22 = 53. The first sum is negative and clamps to 0;
    // the last comes to about 277 and clamps to 255.
    EXPECT_EQ(channel(ImageProcessor::resize(two, 4, 1), 0), (std::vector<int>{0, 53, 202, 255}));
    EXPECT_EQ(channel(ImageProcessor::resize(two, 4, 1), 1), (std::vector<int>{255, 202, 53, 0}));
    // Shrinking widens the kernel by the scale, 1.5 for 6 → 4 and 2 for 6 → 3, so more input
    // samples contribute to an output.
    const RGBImage six(6, 1, row({10, 200, 30, 90, 255, 0}));
    EXPECT_EQ(channel(ImageProcessor::resize(six, 4, 1), 0), (std::vector<int>{83, 90, 145, 96}));
    EXPECT_EQ(channel(ImageProcessor::resize(six, 3, 1), 0), (std::vector<int>{95, 101, 126}));
    // The same samples down a column go through the vertical pass.
    const RGBImage column(1, 6, row({10, 200, 30, 90, 255, 0}));
    EXPECT_EQ(channel(ImageProcessor::resize(column, 1, 4), 0), (std::vector<int>{83, 90, 145, 96}));
}

// A direct transcription of the two passes, one output value at a time, to compare whole images against.
std::vector<std::uint8_t> referenceResize(const RGBImage& image, std::int64_t outW, std::int64_t outH) {
    // The cubic kernel with a = −0.5: 1 at distance 0, 0 at distance 1 and from 2 onwards,
    // negative in between 1 and 2. The negative part is why sums can leave the byte range.
    auto kernel = [](double t) {
        t = std::fabs(t);
        return t < 1   ? 1.5 * t * t * t - 2.5 * t * t + 1
               : t < 2 ? -0.5 * (t * t * t - 5 * t * t + 8 * t - 4)
                       : 0.0;
    };
    auto sample = [&](std::int64_t inSize, std::int64_t outSize, std::int64_t x, auto&& value) {
        // `fs` stays 1 when enlarging and equals the scale when shrinking, which stretches the
        // kernel over all the input that one output covers.
        const double scale = double(inSize) / double(outSize), fs = std::max(scale, 1.0), support = 2 * fs;
        const double center = scale * (x + 0.5);
        // The cast truncates towards zero. For 2 → 4 and x = 0 the centre is 0.25, so the window
        // runs from −1, clipped to 0, up to 2.
        const std::int64_t first = std::max<std::int64_t>(0, std::int64_t(center - support + 0.5));
        const std::int64_t end = std::min<std::int64_t>(inSize, std::int64_t(center + support + 0.5));
        double total = 0;
        // Dividing by this total makes the weights sum to 1 even where the window is cut off at an
        // edge.
        for (std::int64_t i = first; i < end; ++i) total += kernel((i - center + 0.5) / fs);
        // Half of 2^22, so that the final shift rounds to nearest instead of down.
        std::int64_t acc = 1 << 21;
        for (std::int64_t i = first; i < end; ++i) {
            const double w = kernel((i - center + 0.5) / fs) / total * 4194304.0;
            // Weights round half away from zero, symmetrically for both signs. Rounding each
            // weight before the summation is part of the result and cannot be moved after it.
            acc += std::int64_t(std::copysign(std::floor(std::fabs(w) + 0.5), w)) * value(i);
        }
        return std::clamp<std::int64_t>(acc >> 22, 0, 255);
    };
    const std::int64_t w = image.width(), h = image.height();
    // The horizontal pass comes first and its values are already rounded and clamped to 0...255
    // when the vertical pass reads them. Swapping the passes or keeping fractions here would
    // change some bytes. A pass whose size does not change copies its input.
    std::vector<std::int64_t> mid(outW * h * 3);
    for (std::int64_t y = 0; y < h; ++y)
        for (std::int64_t x = 0; x < outW; ++x)
            for (int c = 0; c < 3; ++c)
                mid[(y * outW + x) * 3 + c] =
                    outW == w ? image.bytes()[(y * w + x) * 3 + c] : sample(w, outW, x, [&](std::int64_t i) {
                        return image.bytes()[(y * w + i) * 3 + c];
                    });
    std::vector<std::uint8_t> out(outW * outH * 3);
    for (std::int64_t y = 0; y < outH; ++y)
        for (std::int64_t x = 0; x < outW; ++x)
            for (int c = 0; c < 3; ++c)
                out[(y * outW + x) * 3 + c] = std::uint8_t(
                    outH == h ? mid[(y * outW + x) * 3 + c] : sample(h, outH, y, [&](std::int64_t i) {
                        return mid[(i * outW + x) * 3 + c];
                    }));
    return out;
}

TEST(ImageProcessorTest, ResizeMatchesReferenceBothWays) {
    const RGBImage image = noiseImage(13, 9, 7);
    // The targets shrink both sides, enlarge both, leave the width or the height alone, collapse
    // to one pixel, and enlarge one side while shrinking the other.
    for (auto [w, h] :
         {std::pair<std::int64_t, std::int64_t>{5, 4}, {29, 17}, {13, 20}, {6, 9}, {1, 1}, {48, 3}}) {
        EXPECT_EQ(ImageProcessor::resize(image, w, h).bytes(), referenceResize(image, w, h)) << w << "x" << h;
    }
}

TEST(ImageProcessorTest, ResizeKeepsSameSizeAndUniformColour) {
    const RGBImage image = noiseImage(48, 96, 3);
    EXPECT_EQ(ImageProcessor::resize(image, 48, 96).bytes(), image.bytes());
    std::vector<std::uint8_t> uniform(37 * 23 * 3);
    for (std::size_t i = 0; i < uniform.size(); i += 3)
        uniform[i] = 0, uniform[i + 1] = 128, uniform[i + 2] = 255;
    const RGBImage plain(37, 23, uniform);
    // Rounded weights may miss a sum of 2^22 by a few units; the rounding must absorb that, so a
    // flat colour comes out unchanged, including at both ends of the range.
    for (auto [w, h] : {std::pair<std::int64_t, std::int64_t>{96, 48}, {5, 3}, {768, 768}}) {
        const RGBImage resized = ImageProcessor::resize(plain, w, h);
        for (std::size_t i = 0; i < resized.bytes().size(); i += 3) {
            ASSERT_EQ(resized.bytes()[i], 0);
            ASSERT_EQ(resized.bytes()[i + 1], 128);
            ASSERT_EQ(resized.bytes()[i + 2], 255);
        }
    }
}

TEST(ImageProcessorTest, PatchesAndPositions) {
    const RGBImage image = noiseImage(768, 768, 11);
    // The target equals the input size here, so `resizedRGB` must be the input bytes.
    const PreparedImage prepared = ImageProcessor::prepare(image, 280);
    ASSERT_EQ(prepared.width, 768);
    ASSERT_EQ(prepared.height, 768);
    EXPECT_EQ(prepared.patchCount(), 2304);
    EXPECT_EQ(prepared.softTokenCount(), 256);
    // Buffers are sized for the whole budget: 280 × 9 = 2520 slots, of which 48 × 48 = 2304 hold
    // patches and 216 are padding.
    ASSERT_EQ(prepared.pixels.size(), 280u * 9 * 768);
    ASSERT_EQ(prepared.positions.size(), 280u * 9 * 2);
    EXPECT_EQ(prepared.resizedRGB, image.bytes());
    // Positions are stored as (column, row), and slots run along a row first: slot 48 starts the
    // second row.
    auto position = [&](std::size_t slot) {
        return std::pair{prepared.positions[2 * slot], prepared.positions[2 * slot + 1]};
    };
    EXPECT_EQ(position(0), std::pair(0, 0));
    EXPECT_EQ(position(1), std::pair(1, 0));
    EXPECT_EQ(position(48), std::pair(0, 1));
    EXPECT_EQ(position(2303), std::pair(47, 47));
    for (std::size_t slot = 2304; slot < 2520; ++slot) {
        ASSERT_EQ(position(slot), std::pair(-1, -1));
        for (std::size_t i = 0; i < 768; ++i) ASSERT_EQ(prepared.pixels[slot * 768 + i], 0.0f);
    }
    // Patch (column 5, row 7), pixel row 3, column 9, green: image pixel (89, 115).
    const std::size_t p = 7 * 48 + 5;
    // 5 × 16 + 9 = 89 and 7 × 16 + 3 = 115. Inside a patch a pixel row takes 16 × 3 = 48 values.
    // The division is done in double and narrowed once, which the exact comparison depends on.
    EXPECT_EQ(prepared.pixels[p * 768 + 3 * 48 + 9 * 3 + 1],
              static_cast<float>(image.bytes()[(115 * 768 + 89) * 3 + 1] / 255.0));
    for (float v : prepared.pixels) ASSERT_TRUE(v >= 0.0f && v <= 1.0f);
}

TEST(ImageProcessorTest, WidePictureFillsTheBudget) {
    // 840 × 3 patches fill all 2520 slots, so there is no padding and the last slot is a real
    // patch.
    const PreparedImage prepared = ImageProcessor::prepare(noiseImage(20000, 1, 5), 280);
    EXPECT_EQ(prepared.width, 13440);
    EXPECT_EQ(prepared.height, 48);
    EXPECT_EQ(prepared.softTokenCount(), 280);
    EXPECT_EQ(prepared.positions.back(), 2);       // last slot: row 2
    EXPECT_EQ(prepared.positions[2 * 2519], 839);  // column 839
}

}  // namespace
}  // namespace nimbret
