// JPEG through libjpeg-turbo. libjpeg reports fatal errors by calling error_exit, which must not return; we
// longjmp back into runJpeg, whose frame holds no object with a destructor, and turn the failure into an
// ImageError there.

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include <jerror.h>
#include <jpeglib.h>

#include "platform/documents/ImageCodecs.h"

namespace nimbret::image_codecs {
namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void errorExit(j_common_ptr info) {
    auto* manager = reinterpret_cast<ErrorManager*>(info->err);
    (*info->err->format_message)(info, manager->message);
    std::longjmp(manager->jump, 1);
}

// Warnings are ignored except those that mean image data is missing: libjpeg would fill the rest with grey
// and carry on, and a truncated photo must not pass for a whole one.
void emitMessage(j_common_ptr info, int level) {
    if (level < 0 && (info->err->msg_code == JWRN_JPEG_EOF || info->err->msg_code == JWRN_HIT_MARKER)) {
        errorExit(info);
    }
}

// Inputs and results of one libjpeg session; lives in the caller's frame so nothing in runJpeg needs
// destroying when libjpeg jumps out.
struct Session {
    std::FILE* file = nullptr;
    bool decode = false;
    std::int64_t maxPixelSize = 0;
    ImageLimits limits;

    std::int64_t storedWidth = 0;
    std::int64_t storedHeight = 0;
    std::optional<std::int64_t> orientation;
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::vector<std::uint8_t> pixels;  // RGBA, opaque
    std::vector<std::uint8_t> row;     // one CMYK row
    std::vector<std::uint8_t> exif;

    bool failed = false;
    ImageError::Kind kind = ImageError::Kind::corrupt;
    std::string message;
};

// The largest DCT reduction (1/8, 1/4, 1/2) whose result still covers maxPixelSize on the longer side.
unsigned scaleDenominator(std::int64_t width, std::int64_t height, std::int64_t maxPixelSize) {
    if (maxPixelSize <= 0) return 1;
    const std::int64_t longer = std::max(width, height);
    for (unsigned denominator : {8u, 4u, 2u}) {
        if ((longer + denominator - 1) / denominator >= maxPixelSize) return denominator;
    }
    return 1;
}

void runJpeg(Session& session) {
    jpeg_decompress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = errorExit;
    errors.base.emit_message = emitMessage;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&info);
        session.failed = true;
        session.kind = ImageError::Kind::corrupt;
        session.message = std::string("The JPEG file is corrupt: ") + errors.message;
        return;
    }
    jpeg_create_decompress(&info);
    jpeg_stdio_src(&info, session.file);
    jpeg_save_markers(&info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_read_header(&info, TRUE);
    session.storedWidth = info.image_width;
    session.storedHeight = info.image_height;
    for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next) {
        if (marker->data_length >= 6 && std::memcmp(marker->data, "Exif\0\0", 6) == 0) {
            session.exif.assign(marker->data, marker->data + marker->data_length);
            break;
        }
    }
    if (!session.decode) {
        jpeg_destroy_decompress(&info);
        return;
    }
    info.scale_num = 1;
    info.scale_denom = scaleDenominator(info.image_width, info.image_height, session.maxPixelSize);
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_calc_output_dimensions(&info);
    session.width = info.output_width;
    session.height = info.output_height;
    try {
        checkLimits(session.width, session.height, session.limits);
        session.pixels = allocateRaster(session.width, session.height);
        if (cmyk) session.row.resize(static_cast<std::size_t>(session.width) * 4);
    } catch (const ImageError& error) {
        jpeg_destroy_decompress(&info);
        session.failed = true;
        session.kind = error.kind();
        session.message = error.what();
        return;
    }
    jpeg_start_decompress(&info);
    const std::size_t stride = static_cast<std::size_t>(session.width) * 4;
    // Adobe writes CMYK inverted (0 = full ink); that is what nearly every CMYK JPEG in the wild carries.
    const bool inverted = info.saw_Adobe_marker;
    while (info.output_scanline < info.output_height) {
        std::uint8_t* target = session.pixels.data() + info.output_scanline * stride;
        JSAMPROW row = cmyk ? session.row.data() : target;
        jpeg_read_scanlines(&info, &row, 1);
        if (cmyk) {
            for (std::size_t x = 0; x < static_cast<std::size_t>(session.width); ++x) {
                unsigned c = row[4 * x], m = row[4 * x + 1], y = row[4 * x + 2], k = row[4 * x + 3];
                if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
                target[4 * x] = static_cast<std::uint8_t>((c * k + 127) / 255);
                target[4 * x + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
                target[4 * x + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
                target[4 * x + 3] = 255;
            }
        }
    }
    // jpeg_finish_decompress is skipped on purpose: it would only look for the end marker, whose absence
    // after complete image data does not matter.
    jpeg_destroy_decompress(&info);
}

Session runOn(const PictureSource& source, bool decode, std::int64_t maxPixelSize,
              const ImageLimits& limits) {
    const Stream handle = source.open();
    Session session;
    session.file = handle.get();
    session.decode = decode;
    session.maxPixelSize = maxPixelSize;
    session.limits = limits;
    runJpeg(session);
    if (session.failed) fail(session.kind, session.message);
    if (!session.exif.empty()) session.orientation = exifOrientation(session.exif);
    return session;
}

}  // namespace

ImageProperties readJpegProperties(const PictureSource& source) {
    Session session = runOn(source, false, 0, {});
    return {ImageFormat::jpeg, session.storedWidth, session.storedHeight, session.orientation};
}

DecodedFrame decodeJpeg(const PictureSource& source, std::int64_t maxPixelSize, const ImageLimits& limits) {
    Session session = runOn(source, true, maxPixelSize, limits);
    return {BitmapImage(static_cast<std::size_t>(session.width), static_cast<std::size_t>(session.height),
                        std::move(session.pixels), AlphaMode::opaque),
            session.orientation};
}

}  // namespace nimbret::image_codecs
