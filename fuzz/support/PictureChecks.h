#pragma once

// What every picture harness checks of one file: reading its properties and decoding it throw nothing but
// ImageError; decoding its bytes in memory gives the same picture or the same refusal; a decoded picture
// respects the limits it was decoded under and the size it was asked to fit, is as large as its stored size
// when decoded as stored, and keeps its alpha promise (alpha 255 everywhere for an opaque picture, no colour
// above its alpha for a premultiplied one).

#include <cstdint>
#include <span>
#include <string>

namespace nimbret::fuzz {

// Writes `bytes` to an input file named with `extension` and checks it.
void checkPictureFile(std::span<const std::uint8_t> bytes, const std::string& extension);

}  // namespace nimbret::fuzz
