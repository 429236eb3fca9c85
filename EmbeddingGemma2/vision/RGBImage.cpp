/*
 * Turns a picture file into a checked RGB raster in one pass: read the properties, check the
 * stored size, decode, check orientation and opacity, turn upright, drop the alpha byte. Decoding
 * is the costly step, so the size check stands before it. The result goes through the public
 * constructor, which checks the limits and the byte count again, so a loaded raster and one built
 * by hand keep the same invariants.
 */
#include "EmbeddingGemma2/vision/RGBImage.h"

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "platform/documents/ImageDecoding.h"
#include "platform/documents/ImageOrientation.h"

namespace nimbret {
namespace {

// Each side is bounded before the product is formed, so width * height is at most 20000 * 20000 =
// 400,000,000 and cannot overflow. 8000 x 5000 is exactly 40,000,000 and passes; 8001 x 5000 does
// not.
bool withinLimits(std::int64_t width, std::int64_t height) {
    return width >= 1 && height >= 1 && width <= RGBImage::maxSide && height <= RGBImage::maxSide &&
           width * height <= RGBImage::maxPixels;
}

constexpr const char* undecodable = "Cannot decode image or image exceeds 40 megapixels";

}  // namespace

RGBImage::RGBImage(std::int64_t width, std::int64_t height, std::vector<std::uint8_t> bytes)
    : width_(width), height_(height), bytes_(std::move(bytes)) {
    // The limits come first: the byte count on the right is computed only for positive, bounded
    // sides, so the cast to an unsigned size never sees a negative product.
    if (!withinLimits(width, height) || bytes_.size() != static_cast<std::size_t>(width * height * 3)) {
        throw EmbeddingError::invalid("Expected RGB8 image, positive dimensions and at most 40 megapixels");
    }
}

RGBImage RGBImage::load(const std::filesystem::path& file) {
    ImageProperties properties;
    try {
        properties = readImageProperties(file);
    } catch (const ImageError&) {
        throw EmbeddingError::invalid(undecodable);
    }
    if (!withinLimits(properties.pixelWidth, properties.pixelHeight))
        throw EmbeddingError::invalid(undecodable);

    Picture picture;
    try {
        DecodeOptions options;
        options.applyOrientation = false;  // turned below, after the checks, by the stated orientation
        options.limits = {maxSide, maxPixels};
        picture = decodeImage(file, options);
    } catch (const ImageError& error) {
        if (error.kind() == ImageError::Kind::outOfMemory)
            throw EmbeddingError::invalid("Cannot allocate image decoder");
        throw EmbeddingError::invalid(undecodable);
    }

    // A file that states no orientation counts as 1, which means already upright.
    const std::int64_t orientation = properties.orientation.value_or(1);
    if (!isValidOrientation(orientation)) throw EmbeddingError::invalid("Invalid EXIF orientation");
    // The decoded picture is premultiplied; a pixel whose alpha is below 255 would lose colour when the alpha
    // is dropped, so any is refused.
    const std::vector<std::uint8_t>& stored = picture->pixels();
    // Four bytes per pixel with alpha last, so the alphas stand at 3, 7, 11 and so on.
    for (std::size_t i = 3; i < stored.size(); i += 4) {
        if (stored[i] != 255)
            throw EmbeddingError::invalid("Transparent image: flatten to opaque RGB before encoding");
    }
    const BitmapImage upright = orientImage(*picture, orientation);
    const std::vector<std::uint8_t>& rgba = upright.pixels();
    // Three of every four bytes are kept: a 2 x 2 picture goes from 16 bytes to 12.
    std::vector<std::uint8_t> rgb(rgba.size() / 4 * 3);
    for (std::size_t i = 0, j = 0; i < rgba.size(); i += 4, j += 3) {
        rgb[j] = rgba[i];
        rgb[j + 1] = rgba[i + 1];
        rgb[j + 2] = rgba[i + 2];
    }
    return RGBImage(static_cast<std::int64_t>(upright.width()), static_cast<std::int64_t>(upright.height()),
                    std::move(rgb));
}

}  // namespace nimbret
