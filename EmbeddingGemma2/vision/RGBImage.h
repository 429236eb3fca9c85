#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace nimbret {

// An 8-bit RGB raster: rows from the top, left to right, three bytes per pixel (red, green, blue), no row
// padding and no alpha. Always 1 ≤ width, height ≤ 20000, at most 40 megapixels, and exactly
// width × height × 3 bytes.
class RGBImage {
  public:
    static constexpr std::int64_t maxSide = 20000;
    static constexpr std::int64_t maxPixels = 40'000'000;

    // Throws EmbeddingError "Expected RGB8 image, positive dimensions and at most 40 megapixels" when the
    // invariants above do not hold.
    RGBImage(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bytes);

    // Decodes the file's first image and returns it upright. The stored size is checked against the limits
    // before anything is decoded. Throws EmbeddingError: "Cannot decode image or image exceeds 40 megapixels"
    // (unreadable, not a picture, corrupt, too large), "Cannot allocate image decoder" (no memory for the
    // raster), "Invalid EXIF orientation" (a stated orientation outside 1…8), "Transparent image: flatten to
    // opaque RGB before encoding" (any pixel not fully opaque).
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
