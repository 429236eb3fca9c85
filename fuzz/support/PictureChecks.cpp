/*
 * Turns one fuzzed input into a file and decodes it twice, once at its stored size and orientation
 * and once scaled down to a small maximum side. Each decoding runs both from the file and from the
 * same bytes in memory, and the two outcomes are compared. Refusal through ImageError is an
 * accepted outcome; any other exception passes through to the caller, and a broken promise aborts
 * the process.
 */
#include "fuzz/support/PictureChecks.h"

#include <algorithm>
#include <optional>

#include "fuzz/support/InputFile.h"
#include "fuzz/support/Promise.h"
#include "platform/documents/ImageDecoding.h"

namespace nimbret::fuzz {

namespace {

// Small enough that a fuzzed size never costs more than a few megabytes of pixels.
constexpr ImageLimits kLimits{4096, 2'000'000};
constexpr std::int64_t kFitSize = 48;

// The product is formed only after both sides passed their own limit, so under kLimits it stays at
// or below 4096 * 4096 and cannot overflow. With those limits 4096 x 488 (1,998,848 pixels) passes
// and 4096 x 489 (2,002,944) fails.
bool withinLimits(const BitmapImage& picture, const ImageLimits& limits) {
    const auto width = static_cast<std::int64_t>(picture.width());
    const auto height = static_cast<std::int64_t>(picture.height());
    return width >= 1 && height >= 1 && width <= limits.maxSide && height <= limits.maxSide &&
           width * height <= limits.maxPixels;
}

bool keepsItsAlphaPromise(const BitmapImage& picture) {
    const auto& pixels = picture.pixels();
    // Must come first: a length that is a multiple of four keeps pixels[i + 3] in range in the
    // loop.
    if (pixels.size() != picture.width() * picture.height() * 4) return false;
    for (std::size_t i = 0; i < pixels.size(); i += 4) {
        const std::uint8_t alpha = pixels[i + 3];
        switch (picture.alphaMode()) {
            case AlphaMode::opaque:
                if (alpha != 255) return false;
                break;
            case AlphaMode::premultiplied:
                if (std::max({pixels[i], pixels[i + 1], pixels[i + 2]}) > alpha) return false;
                break;
            case AlphaMode::straight:
                return false;  // decoding always premultiplies
        }
    }
    return true;
}

// The picture decoded with `options` from the file and from its bytes in memory, which must agree, or
// nothing when decoding refused it with an ImageError.
Picture decoded(const std::filesystem::path& file, std::span<const std::uint8_t> bytes,
                const DecodeOptions& options) {
    // Stays null when decoding from memory is refused, which is how that refusal reaches the
    // comparisons below.
    Picture fromBytes;
    try {
        fromBytes = decodeImage(bytes, options);
    } catch (const ImageError&) {
    }
    try {
        Picture picture = decodeImage(file, options);
        // A failed promise aborts instead of throwing, so the catch below cannot hide it.
        NIMBRET_PROMISE(picture != nullptr);
        NIMBRET_PROMISE(withinLimits(*picture, options.limits));
        NIMBRET_PROMISE(keepsItsAlphaPromise(*picture));
        NIMBRET_PROMISE(fromBytes != nullptr);
        NIMBRET_PROMISE(fromBytes->width() == picture->width() && fromBytes->height() == picture->height());
        NIMBRET_PROMISE(fromBytes->alphaMode() == picture->alphaMode());
        NIMBRET_PROMISE(fromBytes->pixels() == picture->pixels());
        return picture;
    } catch (const ImageError&) {
        NIMBRET_PROMISE(fromBytes == nullptr);
        return nullptr;
    }
}

}  // namespace

void checkPictureFile(std::span<const std::uint8_t> bytes, const std::string& extension) {
    const auto file = writeInputFile("picture." + extension, bytes);

    std::optional<ImageProperties> properties;
    try {
        properties = readImageProperties(file);
    } catch (const ImageError&) {
    }

    DecodeOptions stored;
    stored.applyOrientation = false;
    stored.limits = kLimits;
    // The properties may have been refused while decoding succeeds; the sizes are then not
    // compared.
    if (const Picture picture = decoded(file, bytes, stored); picture && properties) {
        NIMBRET_PROMISE(static_cast<std::int64_t>(picture->width()) == properties->pixelWidth);
        NIMBRET_PROMISE(static_cast<std::int64_t>(picture->height()) == properties->pixelHeight);
    }

    DecodeOptions fitted;
    fitted.maxPixelSize = kFitSize;
    fitted.limits = kLimits;
    if (const Picture picture = decoded(file, bytes, fitted)) {
        NIMBRET_PROMISE(std::max(picture->width(), picture->height()) <= static_cast<std::size_t>(kFitSize));
    }
}

}  // namespace nimbret::fuzz
