// TIFF through libtiff's RGBA interface, which converts every photometric interpretation it knows to 8-bit
// RGBA with associated (premultiplied) alpha. Only the first directory is read.

#include <algorithm>
#include <bit>
#include <cstdarg>
#include <cstdio>
#include <limits>
#include <memory>

#include <tiffio.h>

#include "platform/documents/ImageCodecs.h"

namespace nimbret::image_codecs {
namespace {

// Collects libtiff's last error text for this one file (per-handle handlers, so threads do not mix).
struct Messages {
    std::string last;
};

int onError(TIFF*, void* user, const char* module, const char* format, va_list arguments) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    static_cast<Messages*>(user)->last = std::string(module ? module : "") + (module ? ": " : "") + text;
    return 1;
}

int onWarning(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

struct TiffCloser {
    void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};

// The file's stream and libtiff's reader over it; the reader goes first.
struct OpenedTiff {
    Stream stream;
    std::unique_ptr<TIFF, TiffCloser> reader;

    TIFF* get() const { return reader.get(); }
};

// libtiff's client procedures over a stdio stream opened for reading.
std::FILE* streamOf(thandle_t handle) {
    return static_cast<std::FILE*>(handle);
}
tmsize_t readProc(thandle_t handle, void* buffer, tmsize_t size) {
    if (size <= 0) return 0;
    return static_cast<tmsize_t>(std::fread(buffer, 1, static_cast<std::size_t>(size), streamOf(handle)));
}
tmsize_t writeProc(thandle_t, void*, tmsize_t) {
    return -1;
}
toff_t seekProc(thandle_t handle, toff_t offset, int whence) {
    if (offset > static_cast<toff_t>(std::numeric_limits<off_t>::max())) return static_cast<toff_t>(-1);
    if (fseeko(streamOf(handle), static_cast<off_t>(offset), whence) != 0) return static_cast<toff_t>(-1);
    return static_cast<toff_t>(ftello(streamOf(handle)));
}
int closeProc(thandle_t) {
    return 0;
}
toff_t sizeProc(thandle_t handle) {
    std::FILE* stream = streamOf(handle);
    const off_t at = ftello(stream);
    if (at < 0 || fseeko(stream, 0, SEEK_END) != 0) return 0;
    const off_t size = ftello(stream);
    fseeko(stream, at, SEEK_SET);
    return size < 0 ? 0 : static_cast<toff_t>(size);
}
int mapProc(thandle_t, void**, toff_t*) {
    return 0;
}
void unmapProc(thandle_t, void*, toff_t) {}

OpenedTiff openTiff(const PictureSource& source, Messages& messages) {
    OpenedTiff opened{source.open(), nullptr};
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, onError, &messages);
    TIFFOpenOptionsSetWarningHandlerExtR(options, onWarning, nullptr);
    // Bounds every single allocation libtiff makes on its own (strip buffers, tables) to the size of the
    // largest raster we accept.
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, static_cast<tmsize_t>(ImageLimits{}.maxPixels) * 4);
    // "m": the stream is read, never mapped.
    TIFF* tiff = TIFFClientOpenExt("picture", "rm", opened.stream.get(), readProc, writeProc, seekProc,
                                   closeProc, sizeProc, mapProc, unmapProc, options);
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr) fail(ImageError::Kind::corrupt, "The TIFF file is corrupt: " + messages.last);
    opened.reader.reset(tiff);
    return opened;
}

ImageProperties propertiesOf(TIFF* tiff, const Messages& messages) {
    uint32_t width = 0;
    uint32_t height = 0;
    if (TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) != 1 ||
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) != 1) {
        fail(ImageError::Kind::corrupt, "The TIFF file has no image size: " + messages.last);
    }
    std::optional<std::int64_t> orientation;
    uint16_t value = 0;
    if (TIFFGetField(tiff, TIFFTAG_ORIENTATION, &value) == 1) orientation = value;
    return {ImageFormat::tiff, width, height, orientation};
}

}  // namespace

ImageProperties readTiffProperties(const PictureSource& source) {
    Messages messages;
    OpenedTiff tiff = openTiff(source, messages);
    return propertiesOf(tiff.get(), messages);
}

DecodedFrame decodeTiff(const PictureSource& source, const ImageLimits& limits) {
    Messages messages;
    OpenedTiff tiff = openTiff(source, messages);
    const ImageProperties properties = propertiesOf(tiff.get(), messages);
    checkLimits(properties.pixelWidth, properties.pixelHeight, limits);
    char reason[1024] = "";
    if (TIFFRGBAImageOK(tiff.get(), reason) != 1) {
        fail(ImageError::Kind::unsupported,
             std::string("The TIFF file's pixel layout cannot be read: ") + reason);
    }
    const auto width = static_cast<std::size_t>(properties.pixelWidth);
    const auto height = static_cast<std::size_t>(properties.pixelHeight);
    std::vector<std::uint8_t> pixels = allocateRaster(properties.pixelWidth, properties.pixelHeight);
    // Asking for the file's own orientation makes libtiff hand the rows over as stored; turning them
    // upright is left to the caller, as for every other format.
    const int stored = properties.orientation && *properties.orientation >= ORIENTATION_TOPLEFT &&
                               *properties.orientation <= ORIENTATION_LEFTBOT
                           ? static_cast<int>(*properties.orientation)
                           : ORIENTATION_TOPLEFT;
    // libtiff fills 32-bit words of A, B, G, R from the top byte down; on a little-endian machine they lie
    // in memory as R, G, B, A already, so the words are written straight into the RGBA raster.
    auto* raster = reinterpret_cast<uint32_t*>(pixels.data());
    if (TIFFReadRGBAImageOriented(tiff.get(), static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                  raster, stored, 1) != 1) {
        fail(ImageError::Kind::corrupt, "The TIFF file is corrupt: " + messages.last);
    }
    bool opaque = true;
    for (std::size_t i = 0; i < width * height; ++i) {
        if constexpr (std::endian::native != std::endian::little) {
            const uint32_t abgr = raster[i];
            pixels[4 * i] = static_cast<std::uint8_t>(TIFFGetR(abgr));
            pixels[4 * i + 1] = static_cast<std::uint8_t>(TIFFGetG(abgr));
            pixels[4 * i + 2] = static_cast<std::uint8_t>(TIFFGetB(abgr));
            pixels[4 * i + 3] = static_cast<std::uint8_t>(TIFFGetA(abgr));
        }
        // A file that stores associated alpha hands its colours over as they are; one whose colour exceeds
        // its alpha is not a premultiplied pixel, so the colour is cut down to the alpha.
        const std::uint8_t alpha = pixels[4 * i + 3];
        for (std::size_t c = 0; alpha != 255 && c < 3; ++c)
            pixels[4 * i + c] = std::min(pixels[4 * i + c], alpha);
        opaque = opaque && alpha == 255;
    }
    return {
        BitmapImage(width, height, std::move(pixels), opaque ? AlphaMode::opaque : AlphaMode::premultiplied),
        properties.orientation};
}

}  // namespace nimbret::image_codecs
