#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace nimbret {

// How the alpha channel of a bitmap relates to its colour channels.
enum class AlphaMode {
    opaque,         // every alpha byte is 255
    premultiplied,  // colour channels are already multiplied by alpha
    straight,       // colour channels are independent of alpha
};

// An immutable 8-bit RGBA bitmap in the sRGB colour space, rows top to bottom, 4 bytes per pixel, no row
// padding. Pictures travel as `Picture`, a shared reference to one, so they are cheap to pass between tasks.
class BitmapImage {
  public:
    // Requires pixels.size() == width * height * 4 and width, height > 0; throws std::invalid_argument else.
    BitmapImage(std::size_t width, std::size_t height, std::vector<std::uint8_t> pixels, AlphaMode alpha);

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    AlphaMode alphaMode() const { return alpha_; }
    std::size_t bytesPerRow() const { return width_ * 4; }
    const std::vector<std::uint8_t>& pixels() const { return pixels_; }
    // The four bytes of the pixel at column x, row y.
    const std::uint8_t* pixel(std::size_t x, std::size_t y) const {
        return pixels_.data() + (y * width_ + x) * 4;
    }

  private:
    std::size_t width_;
    std::size_t height_;
    std::vector<std::uint8_t> pixels_;
    AlphaMode alpha_;
};

using Picture = std::shared_ptr<const BitmapImage>;

// The picture drawn once, source-over, onto an opaque canvas of its own size filled with the given sRGB
// colour: transparent parts take the colour, and every pixel of the result has alpha 255.
BitmapImage drawnOver(const BitmapImage& picture, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace nimbret
