#pragma once

// Internal to image decoding: one reader per file format, and the helpers they share. Each reader throws
// ImageError and releases everything its library allocated before it does.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/documents/ImageDecoding.h"

namespace nimbret::image_codecs {

// What a reader hands back: the first frame in stored orientation, and the orientation the file states.
struct DecodedFrame {
    BitmapImage bitmap;
    std::optional<std::int64_t> orientation;
};

// `maxPixelSize` > 0 asks the reader for a picture whose longer side is at least that size when it can
// decode at reduced scale (only JPEG can); others ignore it.
ImageProperties readJpegProperties(const std::filesystem::path& file);
DecodedFrame decodeJpeg(const std::filesystem::path& file, std::int64_t maxPixelSize,
                        const ImageLimits& limits);
ImageProperties readPngProperties(const std::filesystem::path& file);
DecodedFrame decodePng(const std::filesystem::path& file, const ImageLimits& limits);
ImageProperties readGifProperties(const std::filesystem::path& file);
DecodedFrame decodeGif(const std::filesystem::path& file, const ImageLimits& limits);
ImageProperties readTiffProperties(const std::filesystem::path& file);
DecodedFrame decodeTiff(const std::filesystem::path& file, const ImageLimits& limits);
ImageProperties readWebpProperties(const std::filesystem::path& file);
DecodedFrame decodeWebp(const std::filesystem::path& file, const ImageLimits& limits);
ImageProperties readHeifProperties(const std::filesystem::path& file);
DecodedFrame decodeHeif(const std::filesystem::path& file, const ImageLimits& limits);

// Throws ImageError (tooLarge) unless 1 ≤ width, height ≤ limits.maxSide and width × height ≤
// limits.maxPixels; a side below 1 is `corrupt`.
void checkLimits(std::int64_t width, std::int64_t height, const ImageLimits& limits);

// A zero-filled RGBA raster of width × height pixels; the size must have passed checkLimits.
std::vector<std::uint8_t> allocateRaster(std::int64_t width, std::int64_t height);

// Multiplies the colour bytes of straight-alpha RGBA pixels by their alpha, rounding to nearest. Returns
// whether any pixel was not opaque.
bool premultiplyInPlace(std::span<std::uint8_t> rgba);

// The orientation stated by an EXIF block: either "Exif\0\0" followed by a TIFF structure, or the TIFF
// structure alone. Absent when the block cannot be parsed or has no orientation tag.
std::optional<std::int64_t> exifOrientation(std::span<const std::uint8_t> exif);

// The whole file, or ImageError (unreadable).
std::vector<std::uint8_t> readWholeFile(const std::filesystem::path& file);

[[noreturn]] void fail(ImageError::Kind kind, const std::string& message);

}  // namespace nimbret::image_codecs
