#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace nimbret {

// An 8-bit RGB raster: rows from the top, left to right, three bytes per pixel (red, green, blue), no row
// padding and no alpha. Always 1 ≤ width, height ≤ maxSide, at most maxPixels pixels, and exactly
// width × height × 3 bytes.
class RGBImage {
  public:
    static constexpr std::int64_t maxSide = 20000;
    static constexpr std::int64_t maxPixels = 40'000'000;

    // Throws EmbeddingError when the invariants above do not hold.
    RGBImage(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bytes);

    // Decodes the file's first image and returns it upright. The stored size is checked against the limits
    // before anything is decoded. Throws EmbeddingError for a file that is unreadable, not a picture,
    // corrupt or too large, when there is no memory for the raster, for a stated orientation outside 1…8
    // and for a picture with any pixel not fully opaque; each case has a message of its own.
    static RGBImage load(const std::filesystem::path& file);

    std::int64_t width() const { return width_; }
    std::int64_t height() const { return height_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::int64_t width_;
    std::int64_t height_;
    std::vector<std::uint8_t> bytes_;
};

}  // namespace nimbret
