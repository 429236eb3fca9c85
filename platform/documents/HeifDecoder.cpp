// HEIF (HEIC and AVIF) through libheif. The primary image is the file's first image; libheif applies the
// container's rotation and mirroring while decoding, and the size it reports is the size after them, so a
// HEIF picture always comes out upright and reports no orientation.

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <libheif/heif.h>

#include "platform/documents/HeifCanvases.h"
#include "platform/documents/ImageCodecs.h"

namespace nimbret::image_codecs {
namespace {

struct ContextDeleter {
    void operator()(heif_context* context) const { heif_context_free(context); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct ImageDeleter {
    void operator()(heif_image* image) const { heif_image_release(image); }
};

struct Primary {
    std::unique_ptr<heif_context, ContextDeleter> context;
    std::unique_ptr<heif_image_handle, HandleDeleter> handle;
};

void check(const heif_error& error) {
    if (error.code != heif_error_Ok) {
        fail(ImageError::Kind::corrupt, std::string("The HEIF file cannot be decoded: ") +
                                            (error.message ? error.message : "unknown error"));
    }
}

Primary openPrimary(const PictureSource& source) {
    source.open();  // tells a file that cannot be opened from a corrupt one
    // libheif initialises its decoder plugins on first use; doing it once here keeps threads from racing.
    static std::once_flag initialised;
    std::call_once(initialised, [] { heif_init(nullptr); });
    Primary primary;
    primary.context.reset(heif_context_alloc());
    if (!primary.context) fail(ImageError::Kind::corrupt, "Not enough memory to read the HEIF file");
    if (const std::filesystem::path* file = source.file()) {
        check(heif_context_read_from_file(primary.context.get(), file->c_str(), nullptr));
    } else {
        check(heif_context_read_from_memory_without_copy(primary.context.get(), source.bytes().data(),
                                                         source.bytes().size(), nullptr));
    }
    heif_image_handle* handle = nullptr;
    check(heif_context_get_primary_image_handle(primary.context.get(), &handle));
    primary.handle.reset(handle);
    return primary;
}

}  // namespace

ImageProperties readHeifProperties(const PictureSource& source) {
    Primary primary = openPrimary(source);
    return {ImageFormat::heif, heif_image_handle_get_width(primary.handle.get()),
            heif_image_handle_get_height(primary.handle.get()), std::nullopt};
}

DecodedFrame decodeHeif(const PictureSource& source, const ImageLimits& limits) {
    // The library and the reading of the descriptors see the same bytes.
    std::vector<std::uint8_t> storage;
    const std::span<const std::uint8_t> bytes = source.whole(storage);
    Primary primary = openPrimary(PictureSource(bytes));
    heif_image_handle* handle = primary.handle.get();
    const std::int64_t width = heif_image_handle_get_width(handle);
    const std::int64_t height = heif_image_handle_get_height(handle);
    // The stored (pre-rotation) size and the canvases of derived images bound the decoder's own buffers.
    checkLimits(heif_image_handle_get_ispe_width(handle), heif_image_handle_get_ispe_height(handle), limits);
    for (const CanvasSize& canvas : heifCanvases(bytes)) checkLimits(canvas.width, canvas.height, limits);
    checkLimits(width, height, limits);
    heif_image* decoded = nullptr;
    check(heif_decode_image(handle, &decoded, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr));
    std::unique_ptr<heif_image, ImageDeleter> image(decoded);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(decoded, heif_channel_interleaved, &stride);
    if (plane == nullptr || heif_image_get_width(decoded, heif_channel_interleaved) != width ||
        heif_image_get_height(decoded, heif_channel_interleaved) != height || stride < width * 4) {
        fail(ImageError::Kind::corrupt, "The HEIF file decoded to an unexpected size");
    }
    std::vector<std::uint8_t> pixels = allocateRaster(width, height);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    for (std::int64_t y = 0; y < height; ++y) {
        std::memcpy(pixels.data() + static_cast<std::size_t>(y) * rowBytes, plane + y * stride, rowBytes);
    }
    bool translucent = false;
    if (!heif_image_handle_has_alpha_channel(handle)) {
        for (std::size_t i = 3; i < pixels.size(); i += 4) pixels[i] = 255;
    } else if (heif_image_handle_is_premultiplied_alpha(handle)) {
        for (std::size_t i = 3; i < pixels.size() && !translucent; i += 4) translucent = pixels[i] != 255;
    } else {
        translucent = premultiplyInPlace(pixels);
    }
    return {BitmapImage(static_cast<std::size_t>(width), static_cast<std::size_t>(height), std::move(pixels),
                        translucent ? AlphaMode::premultiplied : AlphaMode::opaque),
            std::nullopt};
}

}  // namespace nimbret::image_codecs
