// PNG through libpng. libpng reports errors by longjmp to the jump buffer set in runPng, whose frame holds no
// object with a destructor.
//
// libpng reads an ancillary chunk (text, EXIF, profiles) into memory whole, in a buffer of the length the
// chunk declares; a length beyond its chunk limit (8,000,000 bytes as built here) is only a "benign" error,
// which it reports as a warning before allocating the buffer anyway. Every allocation libpng makes here is
// held to that limit instead: a longer chunk is skipped, never read into memory (an oversized eXIf chunk
// gives no orientation), and a length that runs past the end of the file ends the read as corrupt without
// anything allocated for it. The limit is far above anything else libpng allocates for a picture within
// the decoding limits (its row buffers).

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <png.h>

#include "platform/documents/ImageCodecs.h"

namespace nimbret::image_codecs {
namespace {

struct Session {
    std::FILE* file = nullptr;
    bool decode = false;
    ImageLimits limits;

    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> exif;
    std::vector<std::uint8_t> pixels;  // RGBA, straight alpha
    std::vector<png_bytep> rows;

    bool failed = false;
    ImageError::Kind kind = ImageError::Kind::corrupt;
    std::string message;
};

void errorHandler(png_structp png, png_const_charp message) {
    auto* session = static_cast<Session*>(png_get_error_ptr(png));
    session->message = std::string("The PNG file is corrupt: ") + message;
    png_longjmp(png, 1);
}

void warningHandler(png_structp, png_const_charp) {}

// libpng's allocator, held to its chunk limit: null for a larger request, which libpng handles as memory it
// could not have.
png_voidp allocate(png_structp png, png_alloc_size_t size) {
    const png_alloc_size_t limit = png_get_chunk_malloc_max(png);
    if (limit > 0 && size > limit) return nullptr;
    return std::malloc(size);
}

void release(png_structp, png_voidp memory) {
    std::free(memory);
}

void readExif(png_structp png, png_infop info, Session& session) {
#ifdef PNG_eXIf_SUPPORTED
    png_bytep exif = nullptr;
    png_uint_32 length = 0;
    if (png_get_eXIf_1(png, info, &length, &exif) != 0 && exif != nullptr && length > 0) {
        session.exif.assign(exif, exif + length);
    }
#else
    (void)png, (void)info, (void)session;
#endif
}

void runPng(Session& session) {
    png_structp png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &session, errorHandler, warningHandler,
                                               nullptr, allocate, release);
    if (png == nullptr) {
        session.failed = true;
        session.message = "Not enough memory to read the PNG file";
        return;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        session.failed = true;
        session.message = "Not enough memory to read the PNG file";
        return;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        session.failed = true;
        session.kind = ImageError::Kind::corrupt;
        return;
    }
    png_init_io(png, session.file);
    png_read_info(png, info);
    session.width = png_get_image_width(png, info);
    session.height = png_get_image_height(png, info);
    readExif(png, info, session);
    if (!session.decode) {
        png_destroy_read_struct(&png, &info, nullptr);
        return;
    }
    try {
        checkLimits(session.width, session.height, session.limits);
        session.pixels = allocateRaster(session.width, session.height);
        session.rows.resize(static_cast<std::size_t>(session.height));
    } catch (const ImageError& error) {
        png_destroy_read_struct(&png, &info, nullptr);
        session.failed = true;
        session.kind = error.kind();
        session.message = error.what();
        return;
    }
    // Everything becomes 8-bit RGBA: palettes and low bit depths expand, a tRNS chunk becomes alpha, grey
    // becomes RGB, 16-bit samples round to 8 bits, and pictures without alpha get an opaque one.
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const std::size_t stride = static_cast<std::size_t>(session.width) * 4;
    if (png_get_rowbytes(png, info) != stride) png_error(png, "unexpected row layout");
    for (std::size_t y = 0; y < session.rows.size(); ++y)
        session.rows[y] = session.pixels.data() + y * stride;
    png_read_image(png, session.rows.data());
    if (session.exif.empty()) {
        // An eXIf chunk may also follow the image data.
        png_read_end(png, info);
        readExif(png, info, session);
    }
    png_destroy_read_struct(&png, &info, nullptr);
}

Session runOn(const PictureSource& source, bool decode, const ImageLimits& limits) {
    const Stream handle = source.open();
    Session session;
    session.file = handle.get();
    session.decode = decode;
    session.limits = limits;
    runPng(session);
    if (session.failed) fail(session.kind, session.message);
    return session;
}

std::optional<std::int64_t> orientationOf(const Session& session) {
    if (session.exif.empty()) return std::nullopt;
    return exifOrientation(session.exif);
}

}  // namespace

ImageProperties readPngProperties(const PictureSource& source) {
    Session session = runOn(source, false, {});
    return {ImageFormat::png, session.width, session.height, orientationOf(session)};
}

DecodedFrame decodePng(const PictureSource& source, const ImageLimits& limits) {
    Session session = runOn(source, true, limits);
    const bool translucent = premultiplyInPlace(session.pixels);
    return {
        BitmapImage(static_cast<std::size_t>(session.width), static_cast<std::size_t>(session.height),
                    std::move(session.pixels), translucent ? AlphaMode::premultiplied : AlphaMode::opaque),
        orientationOf(session)};
}

}  // namespace nimbret::image_codecs
