#pragma once

// Internal to the HEIF reader: the canvases that decoding builds for derived images. libheif reports a
// derived image's size from its 'ispe' property, but builds the canvas of a grid or an overlay at the size
// its descriptor states, which the file may set apart from it; so the descriptors are read here, from the
// file's boxes, before anything is decoded.

#include <cstdint>
#include <span>
#include <vector>

namespace nimbret::image_codecs {

struct CanvasSize {
    std::int64_t width = 0;
    std::int64_t height = 0;
};

// The canvases that decoding the primary image of the HEIF file `file` builds: one for every grid ('grid')
// and overlay ('iovl') image among the primary image, the images auxiliary to it (its alpha and depth
// images) and every image these are derived from, at the size its descriptor states. Empty when none of them
// is a grid or an overlay. Throws ImageError (corrupt) when the boxes that describe them cannot be read.
std::vector<CanvasSize> heifCanvases(std::span<const std::uint8_t> file);

}  // namespace nimbret::image_codecs
