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
    // The stored pixel (x, y) lands at column a·x + b·y + c, row d·x + e·y + f of the upright raster, so its
    // index there is origin + x·stepX + y·stepY.
    const auto W = static_cast<std::int64_t>(w);
    const auto H = static_cast<std::int64_t>(h);
    std::int64_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0;
    // clang-format off
    switch (orientation) {
        case 2: a = -1; c = W - 1; e = 1; break;
        case 3: a = -1; c = W - 1; e = -1; f = H - 1; break;
        case 4: a = 1; e = -1; f = H - 1; break;
        case 5: b = 1; d = 1; break;
        case 6: b = -1; c = H - 1; d = 1; break;
        case 7: b = -1; c = H - 1; d = -1; f = W - 1; break;
        default: b = 1; d = -1; f = W - 1; break;  // 8
    }
    // clang-format on
    const auto stride = static_cast<std::int64_t>(outWidth);
    const std::int64_t stepX = d * stride + a;
    const std::int64_t stepY = e * stride + b;
    const std::int64_t origin = f * stride + c;
    std::uint8_t* target = out.data();
    // In 64 × 64 tiles, so that the turned orientations, which write down columns, stay within the cache.
    constexpr std::int64_t tile = 64;
    for (std::int64_t y0 = 0; y0 < H; y0 += tile) {
        for (std::int64_t x0 = 0; x0 < W; x0 += tile) {
            for (std::int64_t y = y0; y < std::min(H, y0 + tile); ++y) {
                const std::uint8_t* in = source + (y * W) * 4;
                const std::int64_t base = origin + y * stepY;
                for (std::int64_t x = x0; x < std::min(W, x0 + tile); ++x) {
                    std::memcpy(target + (base + x * stepX) * 4, in + x * 4, 4);
                }
            }
        }
    }
    return BitmapImage(outWidth, outHeight, std::move(out), stored.alphaMode());
}

}  // namespace nimbret
