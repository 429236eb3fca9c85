#pragma once

// Reading picture files: the properties of a file's first image without decoding it, and its first frame
// decoded into an 8-bit sRGB RGBA bitmap with premultiplied alpha. JPEG, PNG, GIF, TIFF, WebP and HEIF
// (HEIC, AVIF) are read; the format is recognised by the file's first bytes, not by its name.
//
// Orientation: JPEG, PNG, WebP and TIFF files may carry an EXIF orientation (1…8). The stored pixels are
// returned as they lie in the file unless `DecodeOptions::applyOrientation` is set, in which case the picture
// comes back upright. A HEIF file's rotation and mirroring live in its container and are always part of the
// decoded picture, so HEIF files report no orientation.
//
// Every function here may be called from any thread at the same time; none keeps state between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include "platform/documents/BitmapImage.h"

namespace nimbret {

// Any failure to read a picture: an unreadable file, a format we do not read, a corrupt or truncated file,
// or a size beyond the caller's limits. `what()` says which, in English, without the path.
class ImageError : public std::runtime_error {
  public:
    enum class Kind {
        unreadable,   // the file cannot be opened or read
        unsupported,  // not a picture format this layer reads
        corrupt,      // malformed, truncated, or the decoder refused it
        tooLarge,     // the size exceeds the limits
        outOfMemory,  // the pixel buffer for a size within the limits could not be allocated
    };
    ImageError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const { return kind_; }

  private:
    Kind kind_;
};

enum class ImageFormat { jpeg, png, gif, tiff, webp, heif };

// The properties of a file's first image, read from its header.
struct ImageProperties {
    ImageFormat format;
    std::int64_t pixelWidth;   // as stored, before any orientation is applied
    std::int64_t pixelHeight;  // as stored
    // The stored EXIF or TIFF orientation value, unchecked (it may lie outside 1…8); absent when the file has
    // none.
    std::optional<std::int64_t> orientation;
};

// Bounds on the pixel buffer a decoder allocates; a picture beyond them is refused before any pixel buffer
// exists.
struct ImageLimits {
    std::int64_t maxSide = 20000;
    std::int64_t maxPixels = 40'000'000;
};

struct DecodeOptions {
    // Turn the picture upright by its EXIF orientation (values outside 1…8 count as 1).
    bool applyOrientation = true;
    // When positive, the returned picture's longer side is at most this many pixels (aspect ratio kept,
    // never enlarged). A JPEG is then decoded at the smallest DCT scale that still covers the size, so the
    // full-size raster is never built.
    std::int64_t maxPixelSize = 0;
    // Checked against the raster actually decoded: the stored size, or for a JPEG decoded at reduced scale,
    // the reduced size.
    ImageLimits limits;
};

// Reads the format, stored size and orientation of the file's first image without decoding pixels.
// Throws ImageError.
ImageProperties readImageProperties(const std::filesystem::path& file);

// Decodes the first image (the first frame of an animation) of the file. The result is premultiplied
// (alpha 255 everywhere for a picture without alpha). Throws ImageError; a truncated or corrupt file is an
// error, never a partial picture.
Picture decodeImage(const std::filesystem::path& file, const DecodeOptions& options = {});

// The same for the bytes of a picture file already in memory, for a caller that has read the file itself
// (and so knows what it opened).
Picture decodeImage(std::span<const std::uint8_t> bytes, const DecodeOptions& options = {});

}  // namespace nimbret
