#pragma once

// Internal to image decoding: one reader per file format, and the helpers they share. Each reader throws
// ImageError and releases everything its library allocated before it does.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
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

struct StreamCloser {
    void operator()(std::FILE* stream) const { std::fclose(stream); }
};
using Stream = std::unique_ptr<std::FILE, StreamCloser>;

// What a reader reads: the picture file at a path, or the bytes of one already in memory. Refers to the path
// or the bytes it was made from, which must outlive it.
class PictureSource {
  public:
    // Implicit, so that a path stands wherever a source is asked for.
    PictureSource(const std::filesystem::path& file) : file_(&file) {}
    explicit PictureSource(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // A stdio stream that reads the source from its start: the file opened for reading, or a read-only
    // stream over the bytes. ImageError (unreadable) when it cannot be opened.
    Stream open() const;
    // The whole source: the bytes themselves, or the file read into `storage`. ImageError (unreadable).
    std::span<const std::uint8_t> whole(std::vector<std::uint8_t>& storage) const;
    // The path, or null for bytes in memory.
    const std::filesystem::path* file() const { return file_; }
    std::span<const std::uint8_t> bytes() const { return bytes_; }

  private:
    const std::filesystem::path* file_ = nullptr;
    std::span<const std::uint8_t> bytes_;
};

// `maxPixelSize` > 0 asks the reader for a picture whose longer side is at least that size when it can
// decode at reduced scale (only JPEG can); others ignore it.
ImageProperties readJpegProperties(const PictureSource& source);
DecodedFrame decodeJpeg(const PictureSource& source, std::int64_t maxPixelSize, const ImageLimits& limits);
ImageProperties readPngProperties(const PictureSource& source);
DecodedFrame decodePng(const PictureSource& source, const ImageLimits& limits);
ImageProperties readGifProperties(const PictureSource& source);
DecodedFrame decodeGif(const PictureSource& source, const ImageLimits& limits);
ImageProperties readTiffProperties(const PictureSource& source);
DecodedFrame decodeTiff(const PictureSource& source, const ImageLimits& limits);
ImageProperties readWebpProperties(const PictureSource& source);
DecodedFrame decodeWebp(const PictureSource& source, const ImageLimits& limits);
ImageProperties readHeifProperties(const PictureSource& source);
DecodedFrame decodeHeif(const PictureSource& source, const ImageLimits& limits);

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

[[noreturn]] void fail(ImageError::Kind kind, const std::string& message);

}  // namespace nimbret::image_codecs
