#pragma once

#include <cstdint>
#include <utility>

#include "EmbeddingGemma2/vision/PreparedImage.h"
#include "EmbeddingGemma2/vision/RGBImage.h"

namespace nimbret {

// The vision tower's image preprocessing: pure functions on the CPU, safe to call from any thread at once.
// Every failure is an EmbeddingError.
class ImageProcessor {
  public:
    ImageProcessor() = delete;

    // The resized size of a width × height picture for a budget of 70, 140 or 280 soft tokens: both sides
    // multiples of 48 whose area is at most maxSoftTokens × 48², aspect kept to within one 48-pixel step;
    // very wide or tall pictures get a single 48-pixel row or column. Throws for another budget or a side
    // outside 1…RGBImage::maxSide, and when the resized size would break RGBImage's limits.
    static std::pair<std::int64_t, std::int64_t> targetSize(std::int64_t width, std::int64_t height,
                                                            std::int64_t maxSoftTokens);

    // The image resampled to width × height with a separable cubic filter (a = −0.5) that widens when it
    // reduces (antialiasing), in 22-bit fixed point; an axis whose size does not change is copied. Throws for
    // a target that breaks RGBImage's limits.
    static RGBImage resize(const RGBImage& image, std::int64_t width, std::int64_t height);

    // targetSize, resize, then patch extraction into the budget's fixed-size arrays.
    static PreparedImage prepare(const RGBImage& image, std::int64_t maxSoftTokens);
};

}  // namespace nimbret
