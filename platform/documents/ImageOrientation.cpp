#include "platform/documents/ImageOrientation.h"

#include <cstring>
#include <stdexcept>

namespace nimbret {

std::pair<std::size_t, std::size_t> orientedSize(std::size_t width, std::size_t height,
                                                 std::int64_t orientation) {
    if (orientation >= 5 && orientation <= 8) return {height, width};
    return {width, height};
}

BitmapImage orientImage(const BitmapImage& stored, std::int64_t orientation) {
    if (!isValidOrientation(orientation)) throw std::invalid_argument("EXIF orientation must be 1...8");
    const std::size_t w = stored.width();
    const std::size_t h = stored.height();
    if (orientation == 1) return stored;
    const auto [outWidth, outHeight] = orientedSize(w, h, orientation);
    std::vector<std::uint8_t> out(outWidth * outHeight * 4);
    const std::uint8_t* source = stored.pixels().data();
    // Where the stored pixel (x, y) lands in the upright raster.
    auto destination = [&](std::size_t x, std::size_t y) -> std::pair<std::size_t, std::size_t> {
        // clang-format off
        switch (orientation) {
            case 2: return {w - 1 - x, y};
            case 3: return {w - 1 - x, h - 1 - y};
            case 4: return {x, h - 1 - y};
            case 5: return {y, x};
            case 6: return {h - 1 - y, x};
            case 7: return {h - 1 - y, w - 1 - x};
            case 8: return {y, w - 1 - x};
            default: return {x, y};
        }
        // clang-format on
    };
    for (std::size_t y = 0; y < h; ++y) {
        for (std::size_t x = 0; x < w; ++x) {
            const auto [column, row] = destination(x, y);
            std::memcpy(out.data() + (row * outWidth + column) * 4, source + (y * w + x) * 4, 4);
        }
    }
    return BitmapImage(outWidth, outHeight, std::move(out), stored.alphaMode());
}

}  // namespace nimbret
