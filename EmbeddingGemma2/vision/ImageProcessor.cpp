/*
 * Turns an RGB picture into the fixed-size patch arrays of the vision model. Preparation picks a
 * target size that fits the soft-token budget, resamples to it, then copies the pixels patch by
 * patch into slots filled with padding beforehand. Resampling runs horizontally, then vertically,
 * with weights computed once per axis and applied in integer arithmetic. The patch copy relies on
 * the size rule: sides in whole 48-pixel blocks, within the budget's area, so the patches always
 * fit the slots.
 */
#include "EmbeddingGemma2/vision/ImageProcessor.h"

#include <algorithm>
#include <cmath>

#include "EmbeddingGemma2/base/EmbeddingError.h"

namespace nimbret {
namespace {

// 16-pixel patches pooled 3 × 3: both resized sides are multiples of 48.
constexpr std::int64_t patchSize = 16;
constexpr std::int64_t blockSize = 48;
// A weight of 1.0 is stored as 4194304 (2^22).
constexpr int fractionBits = 22;

// The cubic convolution kernel with a = −0.5.
double cubic(double t) {
    // The kernel is 1 at 0, falls to 0 at 1 and 2, and is negative in between (−0.0625 at 1.5), so
    // a filtered sum can leave the byte range.
    t = std::abs(t);
    if (t < 1.0) return 1.5 * t * t * t - 2.5 * t * t + 1.0;
    if (t < 2.0) return -0.5 * (t * t * t - 5.0 * t * t + 8.0 * t - 4.0);
    return 0.0;
}

// Weight i applies to input sample `first` + i.
struct Window {
    std::int64_t first = 0;
    std::vector<std::int64_t> weights;  // fixed point, 22 fraction bits
};

// One window of input samples and weights per output sample, from inSize to outSize.
std::vector<Window> windows(std::int64_t inSize, std::int64_t outSize) {
    const double scale = static_cast<double>(inSize) / static_cast<double>(outSize);
    // Enlarging keeps the kernel at its natural width of 2 samples per side; reducing stretches it
    // by the scale so that no input sample is skipped.
    const double filterScale = std::max(scale, 1.0);
    const double support = 2.0 * filterScale;
    std::vector<Window> result(static_cast<std::size_t>(outSize));
    std::vector<double> raw;
    for (std::int64_t x = 0; x < outSize; ++x) {
        const double center = scale * (static_cast<double>(x) + 0.5);
        // Integer parts truncate toward zero.
        const std::int64_t first =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(center - support + 0.5));
        const std::int64_t end =
            std::min<std::int64_t>(inSize, static_cast<std::int64_t>(center + support + 0.5));
        raw.clear();
        double sum = 0.0;
        for (std::int64_t i = first; i < end; ++i) {
            // Sample i covers i to i + 1, so its distance is measured from its middle, i + 0.5.
            raw.push_back(cubic((static_cast<double>(i) - center + 0.5) / filterScale));
            sum += raw.back();
        }
        Window& window = result[static_cast<std::size_t>(x)];
        window.first = first;
        // Dividing by the sum keeps brightness even where the window was cut off at an image edge.
        for (double w : raw) window.weights.push_back(std::llround(w / sum * double(1 << fractionBits)));
    }
    return result;
}

std::uint8_t filtered(std::int64_t accumulator) {
    // Adding half a unit before the shift rounds to nearest; the clamp then catches the kernel's
    // overshoot on either side.
    const std::int64_t value = (accumulator + (std::int64_t{1} << (fractionBits - 1))) >> fractionBits;
    return static_cast<std::uint8_t>(std::clamp<std::int64_t>(value, 0, 255));
}

}  // namespace

std::pair<std::int64_t, std::int64_t> ImageProcessor::targetSize(std::int64_t width, std::int64_t height,
                                                                 std::int64_t maxSoftTokens) {
    // The range check comes first, so the area below is neither zero nor large enough to overflow.
    if ((maxSoftTokens != 70 && maxSoftTokens != 140 && maxSoftTokens != 280) || width < 1 ||
        width > RGBImage::maxSide || height < 1 || height > RGBImage::maxSide) {
        throw EmbeddingError::invalid("Image budget must be 70, 140 or 280; dimensions must be 1...20000");
    }
    const std::int64_t maxPixels = maxSoftTokens * blockSize * blockSize;
    const double scale = std::sqrt(static_cast<double>(maxPixels) / static_cast<double>(width * height));
    // Rounding both sides down keeps the area within budget. For 1000 × 500 and 280 tokens the
    // scale is about 1.136, giving 23 and 11 blocks: 1104 × 528, or 253 tokens.
    std::int64_t targetWidth = static_cast<std::int64_t>(std::floor(scale * width / blockSize)) * blockSize;
    std::int64_t targetHeight = static_cast<std::int64_t>(std::floor(scale * height / blockSize)) * blockSize;
    // At 20000 × 10 and 70 tokens the height scales to about 9 pixels, which is no whole block. It
    // becomes one block, and the width is the smaller of 70 blocks and the aspect's 2000, so 3360.
    // Both sides can't round to zero together, because their scaled area equals the budget.
    if (targetHeight == 0) {  // very wide
        targetHeight = blockSize;
        targetWidth = std::min(blockSize * maxSoftTokens, blockSize * (width / height));
    }
    if (targetWidth == 0) {  // very tall
        targetWidth = blockSize;
        targetHeight = std::min(blockSize * maxSoftTokens, blockSize * (height / width));
    }
    if (targetWidth < 1 || targetHeight < 1 || targetWidth * targetHeight > maxPixels) {
        throw EmbeddingError::invalid("Invalid resized image dimensions");
    }
    return {targetWidth, targetHeight};
}

RGBImage ImageProcessor::resize(const RGBImage& image, std::int64_t width, std::int64_t height) {
    if (width < 1 || width > RGBImage::maxSide || height < 1 || height > RGBImage::maxSide ||
        width * height > RGBImage::maxPixels) {
        throw EmbeddingError::invalid("Invalid resize target");
    }
    const std::int64_t sourceWidth = image.width();
    const std::int64_t sourceHeight = image.height();
    std::vector<std::uint8_t> horizontal;
    // Points at whichever raster the vertical pass should read: the source itself when the width
    // stays the same, otherwise the horizontal result.
    const std::vector<std::uint8_t>* rows = &image.bytes();
    if (width != sourceWidth) {
        const std::vector<Window> taps = windows(sourceWidth, width);
        // The intermediate raster already has the target width but still the source height.
        horizontal.resize(static_cast<std::size_t>(width * sourceHeight * 3));
        for (std::int64_t y = 0; y < sourceHeight; ++y) {
            const std::uint8_t* in = image.bytes().data() + y * sourceWidth * 3;
            std::uint8_t* out = horizontal.data() + y * width * 3;
            for (std::int64_t x = 0; x < width; ++x) {
                const Window& window = taps[static_cast<std::size_t>(x)];
                for (int c = 0; c < 3; ++c) {
                    std::int64_t sum = 0;
                    for (std::size_t i = 0; i < window.weights.size(); ++i) {
                        sum += window.weights[i] * in[(window.first + static_cast<std::int64_t>(i)) * 3 + c];
                    }
                    // Values are rounded to bytes between the two passes, so swapping the passes
                    // could change the output.
                    out[x * 3 + c] = filtered(sum);
                }
            }
        }
        rows = &horizontal;
    }
    if (height == sourceHeight) return RGBImage(width, height, *rows);
    const std::vector<Window> taps = windows(sourceHeight, height);
    std::vector<std::uint8_t> result(static_cast<std::size_t>(width * height * 3));
    const std::int64_t stride = width * 3;
    for (std::int64_t y = 0; y < height; ++y) {
        const Window& window = taps[static_cast<std::size_t>(y)];
        std::uint8_t* out = result.data() + y * stride;
        // Vertical neighbours of one channel lie exactly one stride apart, so the bytes of a row
        // need no separate column and channel loops.
        for (std::int64_t v = 0; v < stride; ++v) {  // every channel of every column of the row
            std::int64_t sum = 0;
            for (std::size_t i = 0; i < window.weights.size(); ++i) {
                sum +=
                    window.weights[i] * (*rows)[(window.first + static_cast<std::int64_t>(i)) * stride + v];
            }
            out[v] = filtered(sum);
        }
    }
    return RGBImage(width, height, std::move(result));
}

PreparedImage ImageProcessor::prepare(const RGBImage& image, std::int64_t maxSoftTokens) {
    const auto [targetWidth, targetHeight] = targetSize(image.width(), image.height(), maxSoftTokens);
    RGBImage resized = resize(image, targetWidth, targetHeight);
    PreparedImage prepared;
    // A soft token covers 3 × 3 patches, and a patch holds 16 × 16 × 3 = 768 values. A budget of
    // 70 makes 630 slots and 483840 floats.
    const std::int64_t slots = maxSoftTokens * 9;
    // Both arrays start as padding, and the loop below overwrites just the slots that have a
    // patch.
    prepared.pixels.assign(static_cast<std::size_t>(slots * 768), 0.0f);
    prepared.positions.assign(static_cast<std::size_t>(slots * 2), -1);
    const std::int64_t columns = targetWidth / patchSize;
    const std::int64_t rows = targetHeight / patchSize;
    const std::uint8_t* bytes = resized.bytes().data();
    for (std::int64_t r = 0; r < rows; ++r) {
        for (std::int64_t q = 0; q < columns; ++q) {
            const std::int64_t p = r * columns + q;
            prepared.positions[static_cast<std::size_t>(2 * p)] = static_cast<std::int32_t>(q);
            prepared.positions[static_cast<std::size_t>(2 * p + 1)] = static_cast<std::int32_t>(r);
            float* slot = prepared.pixels.data() + p * 768;
            for (std::int64_t k = 0; k < patchSize; ++k) {
                // Row k of the patch is 16 consecutive pixels, 48 consecutive bytes, of the resized raster.
                const std::uint8_t* line = bytes + ((patchSize * r + k) * targetWidth + patchSize * q) * 3;
                for (std::int64_t j = 0; j < 48; ++j) {
                    slot[k * 48 + j] = static_cast<float>(static_cast<double>(line[j]) / 255.0);
                }
            }
        }
    }
    prepared.resizedRGB = resized.bytes();
    prepared.width = targetWidth;
    prepared.height = targetHeight;
    prepared.maxSoftTokens = maxSoftTokens;
    return prepared;
}

}  // namespace nimbret
