#pragma once

#include <cstdint>
#include <vector>

namespace nimbret {

// A picture resized to its soft-token budget and cut into 16 × 16-pixel patches: the vision tower's input.
// Patches are numbered row-major over the grid (p = row × width / 16 + column); patch p's 768 values lie at
// p × 768 + pixelRow × 48 + pixelColumn × 3 + channel, each byte / 255. Slots beyond the picture's patches
// hold zeros and positions (−1, −1), so every picture of one budget has the same array sizes.
struct PreparedImage {
    std::vector<float> pixels;            // maxSoftTokens × 9 × 768 values
    std::vector<std::int32_t> positions;  // maxSoftTokens × 9 × 2 values: column, row of each slot
    std::vector<std::uint8_t> resizedRGB;
    std::int64_t width = 0;   // resized, a positive multiple of 48
    std::int64_t height = 0;  // resized, a positive multiple of 48
    std::int64_t maxSoftTokens = 0;

    std::int64_t patchCount() const { return (width / 16) * (height / 16); }
    // One soft token per 3 × 3 block of patches.
    std::int64_t softTokenCount() const { return patchCount() / 9; }
};

}  // namespace nimbret
