#pragma once

#include <cstdint>
#include <utility>

#include "platform/documents/BitmapImage.h"

namespace nimbret {

// The EXIF orientations: how the stored raster must be mirrored and turned to be upright.
//   1 as stored            2 mirrored left-right       3 turned 180°          4 mirrored top-bottom
//   5 transposed           6 turned 90° clockwise      7 transversed          8 turned 90° anticlockwise
// A stored pixel (x, y) of a W × H raster lands at:
//   1 (x, y)  2 (W−1−x, y)  3 (W−1−x, H−1−y)  4 (x, H−1−y)  5 (y, x)  6 (H−1−y, x)  7 (H−1−y, W−1−x)  8 (y,
//   W−1−x)

// Whether `orientation` is one of the eight EXIF values.
constexpr bool isValidOrientation(std::int64_t orientation) {
    return orientation >= 1 && orientation <= 8;
}

// The upright size of a stored width × height raster: sides swap for orientations 5–8.
std::pair<std::size_t, std::size_t> orientedSize(std::size_t width, std::size_t height,
                                                 std::int64_t orientation);

// The stored raster turned upright. Requires isValidOrientation(orientation) (throws std::invalid_argument
// otherwise); orientation 1 returns a copy.
BitmapImage orientImage(const BitmapImage& stored, std::int64_t orientation);

}  // namespace nimbret
