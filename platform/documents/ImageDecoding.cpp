/*
 * Recognises a picture by its leading bytes, hands it to the reader for that format, then shrinks
 * and turns the decoded raster as the options ask. Sniffing uses a stream of its own, so the
 * chosen reader starts again at the first byte. The helpers in image_codecs serve the readers in
 * turn: they vet a size before a raster is allocated for it, premultiply, parse EXIF and give
 * access to the source as a stream or as a span. Failures found here leave as ImageError through
 * fail.
 */
#include "platform/documents/ImageDecoding.h"

#include <libexif/exif-data.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "platform/documents/ImageCodecs.h"
#include "platform/documents/ImageOrientation.h"

namespace nimbret {
namespace image_codecs {

// Declared noreturn, which lets callers such as allocateRaster and sniffFormat end on a call to it
// without returning a value.
void fail(ImageError::Kind kind, const std::string& message) {
    throw ImageError(kind, message);
}

void checkLimits(std::int64_t width, std::int64_t height, const ImageLimits& limits) {
    // Has to come first: a height of 0 would otherwise be the divisor in the next test.
    if (width < 1 || height < 1) fail(ImageError::Kind::corrupt, "The picture has no pixels");
    // With the default limits a height of 5000 gives 40,000,000 / 5000 = 8000, so 8000 × 5000
    // passes and 8001 × 5000 is refused.
    if (width > limits.maxSide || height > limits.maxSide ||
        width > limits.maxPixels / height) {  // division keeps the product from overflowing
        fail(ImageError::Kind::tooLarge, "The picture is " + std::to_string(width) + " × " +
                                             std::to_string(height) + " pixels, more than allowed");
    }
}

// The product is computed without an overflow check, which is why the size must already be within
// the limits.
std::vector<std::uint8_t> allocateRaster(std::int64_t width, std::int64_t height) {
    try {
        return std::vector<std::uint8_t>(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                         4);
    } catch (const std::bad_alloc&) {
        fail(ImageError::Kind::outOfMemory, "Not enough memory for the picture");
    }
}

// Opaque pixels are skipped because multiplying by 255/255 changes nothing. Adding 127 before
// dividing rounds to nearest: colour 200 at alpha 128 gives (25600 + 127) / 255 = 100. At alpha 0
// the colour bytes become 0.
bool premultiplyInPlace(std::span<std::uint8_t> rgba) {
    bool translucent = false;
    for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
        const unsigned alpha = rgba[i + 3];
        if (alpha == 255) continue;
        translucent = true;
        for (std::size_t c = 0; c < 3; ++c) {
            rgba[i + c] = static_cast<std::uint8_t>((rgba[i + c] * alpha + 127) / 255);
        }
    }
    return translucent;
}

std::optional<std::int64_t> exifOrientation(std::span<const std::uint8_t> exif) {
    static constexpr std::array<std::uint8_t, 6> header{'E', 'x', 'i', 'f', 0, 0};
    std::vector<std::uint8_t> block;
    if (exif.size() < header.size() || !std::equal(header.begin(), header.end(), exif.begin())) {
        block.assign(header.begin(),
                     header.end());  // libexif wants the APP1 header in front of the TIFF data
    }
    block.insert(block.end(), exif.begin(), exif.end());
    // libexif takes the length as an unsigned int, so a longer block would be cut short by the
    // cast below.
    if (block.size() > std::numeric_limits<unsigned int>::max()) return std::nullopt;
    ExifData* data = exif_data_new();
    if (data == nullptr) return std::nullopt;
    exif_data_unset_option(data,
                           EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);  // read what is there, don't "fix" it
    exif_data_load_data(data, block.data(), static_cast<unsigned int>(block.size()));
    std::optional<std::int64_t> orientation;
    // The tag's format, size and component count come from the file, so each is checked before the
    // value is read. The number is returned even outside 1…8; decode filters it.
    if (ExifEntry* entry = exif_data_get_entry(data, EXIF_TAG_ORIENTATION);
        entry != nullptr && entry->data != nullptr && entry->components >= 1) {
        const ExifByteOrder order = exif_data_get_byte_order(data);
        if (entry->format == EXIF_FORMAT_SHORT && entry->size >= 2) {
            orientation = exif_get_short(entry->data, order);
        } else if (entry->format == EXIF_FORMAT_LONG && entry->size >= 4) {
            orientation = exif_get_long(entry->data, order);
        }
    }
    // The entry belongs to data, so the value has to be copied out before this release.
    exif_data_unref(data);
    return orientation;
}

// A stream over memory reads the caller's bytes in place, so they must stay alive as long as the
// stream does.
Stream PictureSource::open() const {
    std::FILE* stream = nullptr;
    if (file_) {
        stream = std::fopen(file_->c_str(), "rb");
    } else {
        // Opened for reading only, so the bytes are never written through the cast. An empty span may have
        // no data pointer, which fmemopen refuses even for no bytes.
        static std::uint8_t none = 0;
        std::uint8_t* data = bytes_.empty() ? &none : const_cast<std::uint8_t*>(bytes_.data());
        stream = fmemopen(data, bytes_.size(), "rb");
    }
    if (!stream) fail(ImageError::Kind::unreadable, "The picture file cannot be opened");
    return Stream(stream);
}

// For bytes in memory, storage is left untouched and the span is the caller's own. For a file, the
// span points into storage, which must then outlive it unchanged. The content is appended, so
// storage has to arrive empty for the span to hold just the file.
std::span<const std::uint8_t> PictureSource::whole(std::vector<std::uint8_t>& storage) const {
    if (!file_) return bytes_;
    Stream stream = open();
    char buffer[65536];
    std::size_t count;
    while ((count = std::fread(buffer, 1, sizeof buffer, stream.get())) > 0)
        storage.insert(storage.end(), buffer, buffer + count);
    // fread returns 0 both at the end of the file and on an error; only this test tells a complete
    // read from a broken one.
    if (std::ferror(stream.get())) fail(ImageError::Kind::unreadable, "The picture file cannot be read");
    return storage;
}

}  // namespace image_codecs

namespace {

using namespace image_codecs;

// Compares magic numbers at fixed offsets. A file shorter than 16 bytes is fine, since starts
// checks each comparison against the count actually read.
ImageFormat sniffFormat(const PictureSource& source) {
    std::array<unsigned char, 16> head{};
    const std::size_t n = std::fread(head.data(), 1, head.size(), source.open().get());
    auto starts = [&](std::string_view magic, std::size_t at = 0) {
        return n >= at + magic.size() && std::memcmp(head.data() + at, magic.data(), magic.size()) == 0;
    };
    if (starts("\xFF\xD8\xFF")) return ImageFormat::jpeg;
    if (starts("\x89PNG\r\n\x1A\n")) return ImageFormat::png;
    if (starts("GIF87a") || starts("GIF89a")) return ImageFormat::gif;
    // The lengths are explicit because these signatures contain a zero byte, at which a plain
    // string literal would end.
    if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4)) ||
        starts(std::string_view("II+\0", 4)) || starts(std::string_view("MM\0+", 4))) {
        return ImageFormat::tiff;
    }
    // RIFF is a container shared with other formats, so the form type at offset 8 decides.
    if (starts("RIFF") && starts("WEBP", 8)) return ImageFormat::webp;
    // An ISO media file begins with a 4-byte box size, then "ftyp", then the major brand at offset
    // 8. The brand is what separates HEIF pictures from other files with the same box, such as
    // videos.
    if (starts("ftyp", 4)) {
        for (std::string_view brand :
             {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1", "avif", "avis"}) {
            if (starts(brand, 8)) return ImageFormat::heif;
        }
    }
    fail(ImageError::Kind::unsupported, "The file is not a picture in a format that can be read");
}

// Area-averaging reduction: each output sample is the coverage-weighted mean of the source samples under it.
// Works on premultiplied pixels, so translucent edges do not darken.
struct Tap {
    // Source column or row, counted in pixels rather than bytes.
    std::size_t index;
    // Share of the output sample; the weights of one output sample add up to 1, apart from
    // rounding.
    float weight;
};

// Lists, for each output sample, the source samples beneath it. Reducing 5 to 2 gives a scale of
// 2.5: output 0 spans 0 to 2.5 and takes samples 0, 1 and 2 with weights 0.4, 0.4 and 0.2; output
// 1 takes samples 2, 3 and 4 with 0.2, 0.4 and 0.4. outSize must not be 0.
std::vector<std::vector<Tap>> areaTaps(std::size_t inSize, std::size_t outSize) {
    const double scale = static_cast<double>(inSize) / static_cast<double>(outSize);
    std::vector<std::vector<Tap>> taps(outSize);
    for (std::size_t o = 0; o < outSize; ++o) {
        const double begin = o * scale;
        const double end = std::min(static_cast<double>(inSize), (o + 1) * scale);
        for (auto i = static_cast<std::size_t>(begin); static_cast<double>(i) < end && i < inSize; ++i) {
            const double cover = std::min(end, i + 1.0) - std::max(begin, static_cast<double>(i));
            if (cover > 0) taps[o].push_back({i, static_cast<float>(cover / (end - begin))});
        }
    }
    return taps;
}

// Adding a half turns the truncating cast into rounding. The clamp catches sums at the top of the
// range: 255 becomes 255.5, which must not exceed a byte.
std::uint8_t toByte(float value) {
    return static_cast<std::uint8_t>(std::clamp(value + 0.5f, 0.0f, 255.0f));
}

std::vector<std::uint8_t> reduceWidth(const std::vector<std::uint8_t>& in, std::size_t width,
                                      std::size_t height, std::size_t outWidth) {
    // The taps depend only on the column, so one table serves every row.
    const auto taps = areaTaps(width, outWidth);
    std::vector<std::uint8_t> out(outWidth * height * 4);
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = in.data() + y * width * 4;
        std::uint8_t* target = out.data() + y * outWidth * 4;
        for (std::size_t o = 0; o < outWidth; ++o) {
            float sum[4] = {0, 0, 0, 0};
            for (const Tap& tap : taps[o]) {
                for (int c = 0; c < 4; ++c) sum[c] += tap.weight * row[tap.index * 4 + c];
            }
            for (int c = 0; c < 4; ++c) target[o * 4 + c] = toByte(sum[c]);
        }
    }
    return out;
}

// Whole rows at a time, so the source is read in memory order.
std::vector<std::uint8_t> reduceHeight(const std::vector<std::uint8_t>& in, std::size_t width,
                                       std::size_t height, std::size_t outHeight) {
    const auto taps = areaTaps(height, outHeight);
    const std::size_t stride = width * 4;
    std::vector<std::uint8_t> out(stride * outHeight);
    std::vector<float> sum(stride);
    for (std::size_t o = 0; o < outHeight; ++o) {
        // The accumulator is reused between output rows and must start each one at zero.
        std::fill(sum.begin(), sum.end(), 0.0f);
        for (const Tap& tap : taps[o]) {
            const std::uint8_t* row = in.data() + tap.index * stride;
            for (std::size_t i = 0; i < stride; ++i) sum[i] += tap.weight * row[i];
        }
        std::uint8_t* target = out.data() + o * stride;
        for (std::size_t i = 0; i < stride; ++i) target[i] = toByte(sum[i]);
    }
    return out;
}

// Requires a positive maxPixelSize, which decode ensures. 4000 × 3000 with a limit of 1000 gives a
// scale of 0.25 and 1000 × 750. A 10000 × 3 strip would round to a height of 0, so sides are kept
// at 1 or more. Width is reduced first, leaving the height pass less data.
BitmapImage scaledToFit(BitmapImage picture, std::int64_t maxPixelSize) {
    const std::size_t w = picture.width();
    const std::size_t h = picture.height();
    const auto limit = static_cast<std::size_t>(maxPixelSize);
    if (std::max(w, h) <= limit) return picture;
    const double scale = static_cast<double>(limit) / static_cast<double>(std::max(w, h));
    const auto outWidth =
        std::max<std::size_t>(1, std::min(limit, static_cast<std::size_t>(std::lround(w * scale))));
    const auto outHeight =
        std::max<std::size_t>(1, std::min(limit, static_cast<std::size_t>(std::lround(h * scale))));
    std::vector<std::uint8_t> narrowed;
    const std::vector<std::uint8_t>* source = &picture.pixels();
    if (outWidth != w) {
        narrowed = reduceWidth(*source, w, h, outWidth);
        source = &narrowed;
    }
    // narrowed is moved from only when the height is unchanged. The longer side always shrinks
    // here, so in that case it was the width, and narrowed has been filled.
    std::vector<std::uint8_t> pixels =
        outHeight != h ? reduceHeight(*source, outWidth, h, outHeight) : std::move(narrowed);
    return BitmapImage(outWidth, outHeight, std::move(pixels), picture.alphaMode());
}

Picture decode(const PictureSource& source, const DecodeOptions& options) {
    std::optional<DecodedFrame> frame;
    switch (sniffFormat(source)) {
        case ImageFormat::jpeg:
            frame.emplace(decodeJpeg(source, options.maxPixelSize, options.limits));
            break;
        case ImageFormat::png:
            frame.emplace(decodePng(source, options.limits));
            break;
        case ImageFormat::gif:
            frame.emplace(decodeGif(source, options.limits));
            break;
        case ImageFormat::tiff:
            frame.emplace(decodeTiff(source, options.limits));
            break;
        case ImageFormat::webp:
            frame.emplace(decodeWebp(source, options.limits));
            break;
        case ImageFormat::heif:
            frame.emplace(decodeHeif(source, options.limits));
            break;
    }
    BitmapImage picture = std::move(frame->bitmap);
    // Only JPEG gets the size hint while decoding, and its result may still be too large: 4000 ×
    // 3000 with a limit of 900 decodes at 1/4 to 1000 × 750, and this step brings it to 900 × 675.
    // Turning afterwards keeps the longer side the same and moves fewer pixels.
    if (options.maxPixelSize > 0) picture = scaledToFit(std::move(picture), options.maxPixelSize);
    // orientImage throws std::invalid_argument for values outside 1…8, so a bad value from the
    // file must be stopped here. Value 1 is skipped to avoid a needless copy.
    if (options.applyOrientation && frame->orientation && isValidOrientation(*frame->orientation) &&
        *frame->orientation != 1) {
        picture = orientImage(picture, *frame->orientation);
    }
    return std::make_shared<const BitmapImage>(std::move(picture));
}

}  // namespace

ImageProperties readImageProperties(const std::filesystem::path& file) {
    switch (sniffFormat(file)) {
        case ImageFormat::jpeg:
            return readJpegProperties(file);
        case ImageFormat::png:
            return readPngProperties(file);
        case ImageFormat::gif:
            return readGifProperties(file);
        case ImageFormat::tiff:
            return readTiffProperties(file);
        case ImageFormat::webp:
            return readWebpProperties(file);
        case ImageFormat::heif:
            return readHeifProperties(file);
    }
    // Every enumerator returns above and sniffFormat throws for unknown formats itself; this only
    // closes the path after the switch.
    fail(ImageError::Kind::unsupported, "The file is not a picture in a format that can be read");
}

Picture decodeImage(const std::filesystem::path& file, const DecodeOptions& options) {
    return decode(file, options);
}

Picture decodeImage(std::span<const std::uint8_t> bytes, const DecodeOptions& options) {
    return decode(PictureSource(bytes), options);
}

}  // namespace nimbret
