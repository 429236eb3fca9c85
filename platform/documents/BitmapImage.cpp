/*
 * Checks that a pixel buffer matches its stated size, and flattens a picture onto a solid colour.
 * drawnOver reads the alpha mode to weight the source and passes its result back through the
 * checking constructor.
 */
#include "platform/documents/BitmapImage.h"

#include <limits>
#include <stdexcept>

namespace nimbret {

BitmapImage::BitmapImage(std::size_t width, std::size_t height, std::vector<std::uint8_t> pixels,
                         AlphaMode alpha)
    : width_(width), height_(height), pixels_(std::move(pixels)), alpha_(alpha) {
    // Dividing the maximum avoids the overflow that width * height * 4 could suffer; the zero
    // tests come first because height is a divisor.
    if (width == 0 || height == 0 || width > std::numeric_limits<std::size_t>::max() / 4 / height ||
        pixels_.size() != width * height * 4) {
        throw std::invalid_argument("A bitmap needs width × height × 4 bytes and a non-empty size");
    }
}

BitmapImage drawnOver(const BitmapImage& picture, std::uint8_t red, std::uint8_t green, std::uint8_t blue) {
    const std::uint8_t background[3] = {red, green, blue};
    std::vector<std::uint8_t> out(picture.pixels().size());
    const std::uint8_t* in = picture.pixels().data();
    const bool straight = picture.alphaMode() == AlphaMode::straight;
    for (std::size_t i = 0; i < out.size(); i += 4) {
        const unsigned alpha = picture.alphaMode() == AlphaMode::opaque ? 255 : in[i + 3];
        for (std::size_t c = 0; c < 3; ++c) {
            // In units of 1/255²: the premultiplied source plus the background's share (255 − alpha).
            const unsigned source = straight ? in[i + c] * alpha : in[i + c] * 255u;
            // Adding 127 rounds to nearest. Straight red 200 at alpha 128 over 100 gives (25600 +
            // 12700 + 127) / 255 = 150.
            out[i + c] = static_cast<std::uint8_t>((source + background[c] * (255 - alpha) * 1u + 127) / 255);
        }
        out[i + 3] = 255;
    }
    return BitmapImage(picture.width(), picture.height(), std::move(out), AlphaMode::opaque);
}

}  // namespace nimbret
