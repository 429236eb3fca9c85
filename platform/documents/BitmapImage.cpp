#include "platform/documents/BitmapImage.h"

#include <limits>
#include <stdexcept>

namespace nimbret {

BitmapImage::BitmapImage(std::size_t width, std::size_t height, std::vector<std::uint8_t> pixels, AlphaMode alpha)
    : width_(width), height_(height), pixels_(std::move(pixels)), alpha_(alpha) {
    if (width == 0 || height == 0 || width > std::numeric_limits<std::size_t>::max() / 4 / height ||
        pixels_.size() != width * height * 4) {
        throw std::invalid_argument("A bitmap needs width × height × 4 bytes and a non-empty size");
    }
}

}  // namespace nimbret
