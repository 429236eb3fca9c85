#include "platform/documents/ImageOrientation.h"

#include <algorithm>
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
    // In 64 × 64 tiles, so that the turned orientations, which write down columns, stay within the cache.
    constexpr std::size_t tile = 64;
    for (std::size_t y0 = 0; y0 < h; y0 += tile) {
        for (std::size_t x0 = 0; x0 < w; x0 += tile) {
            for (std::size_t y = y0; y < std::min(h, y0 + tile); ++y) {
                for (std::size_t x = x0; x < std::min(w, x0 + tile); ++x) {
                    const auto [column, row] = destination(x, y);
                    std::memcpy(out.data() + (row * outWidth + column) * 4, source + (y * w + x) * 4, 4);
                }
            }
        }
    }
    return BitmapImage(outWidth, outHeight, std::move(out), stored.alphaMode());
}

}  // namespace nimbret
