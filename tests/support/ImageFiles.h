#pragma once

// Writers of small picture files for tests and benchmarks, in every format the image decoding reads, with
// optional EXIF orientation. Header-only so that any test binary can use them. Each throws
// std::runtime_error when its library refuses.

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gif_lib.h>
#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <tiffio.h>
#include <webp/encode.h>
#include <zlib.h>

namespace nimbret::testsupport {

// Rows from the top, left to right; `channels` bytes per pixel (3: RGB, 4: RGBA straight alpha).
struct Raster {
    int width = 0;
    int height = 0;
    int channels = 3;
    std::vector<std::uint8_t> bytes;

    const std::uint8_t* at(int x, int y) const {
        return bytes.data() + (std::size_t(y) * width + x) * channels;
    }
    std::uint8_t* at(int x, int y) { return bytes.data() + (std::size_t(y) * width + x) * channels; }
};

inline Raster makeRaster(int width, int height, int channels = 3) {
    return {width, height, channels, std::vector<std::uint8_t>(std::size_t(width) * height * channels)};
}

// A TIFF structure (little-endian) holding one IFD with the orientation tag: the body of an EXIF block.
inline std::vector<std::uint8_t> exifTiff(std::uint16_t orientation) {
    return {'I',  'I',  42, 0, 8, 0, 0, 0,  // header, IFD at 8
            1,    0,                        // one entry
            0x12, 0x01, 3,  0, 1, 0, 0, 0, std::uint8_t(orientation), std::uint8_t(orientation >> 8),
            0,    0,    0,  0, 0, 0};  // no next IFD
}

// An APP1 payload: "Exif\0\0" followed by the TIFF structure.
inline std::vector<std::uint8_t> exifApp1(std::uint16_t orientation) {
    std::vector<std::uint8_t> block{'E', 'x', 'i', 'f', 0, 0};
    const auto body = exifTiff(orientation);
    block.insert(block.end(), body.begin(), body.end());
    return block;
}

inline void writeBytes(const std::filesystem::path& file, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

inline std::vector<std::uint8_t> readBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

namespace detail {
struct JpegErrors {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};
inline void jpegFail(j_common_ptr info) {
    std::longjmp(reinterpret_cast<JpegErrors*>(info->err)->jump, 1);
}
}  // namespace detail

// An RGB raster as a baseline (or progressive) JPEG, with an EXIF orientation when given.
inline void writeJpeg(const std::filesystem::path& file, const Raster& raster, int quality = 95,
                      std::optional<std::uint16_t> orientation = std::nullopt, bool progressive = false) {
    if (raster.channels != 3) throw std::runtime_error("writeJpeg takes RGB");
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + file.string());
    jpeg_compress_struct info;
    detail::JpegErrors errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = detail::jpegFail;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::fclose(out);
        throw std::runtime_error("libjpeg refused to write");
    }
    jpeg_create_compress(&info);
    jpeg_stdio_dest(&info, out);
    info.image_width = raster.width;
    info.image_height = raster.height;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, quality, TRUE);
    if (progressive) jpeg_simple_progression(&info);
    jpeg_start_compress(&info, TRUE);
    if (orientation) {
        const auto app1 = exifApp1(*orientation);
        jpeg_write_marker(&info, JPEG_APP0 + 1, app1.data(), static_cast<unsigned>(app1.size()));
    }
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = const_cast<std::uint8_t*>(raster.at(0, static_cast<int>(info.next_scanline)));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::fclose(out);
}

// An RGB or RGBA raster as a PNG (8 bits per channel), with an eXIf chunk when an orientation is given.
inline void writePng(const std::filesystem::path& file, const Raster& raster,
                     std::optional<std::uint16_t> orientation = std::nullopt, bool interlaced = false) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) throw std::runtime_error("cannot write " + file.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<std::uint8_t> exif = orientation ? exifTiff(*orientation) : std::vector<std::uint8_t>{};
    std::vector<png_bytep> rows(raster.height);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(out);
        throw std::runtime_error("libpng refused to write");
    }
    png_init_io(png, out);
    png_set_IHDR(png, info, raster.width, raster.height, 8,
                 raster.channels == 4 ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (!exif.empty()) png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
    for (int y = 0; y < raster.height; ++y) rows[y] = const_cast<std::uint8_t*>(raster.at(0, y));
    png_set_rows(png, info, rows.data());
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
}

// `png` with a chunk of `type` holding `data` put in after its header chunk, its CRC right and its length
// stated as `declaredLength` (the length of `data` when absent).
inline std::vector<std::uint8_t> withPngChunk(std::vector<std::uint8_t> png, const char (&type)[5],
                                              const std::vector<std::uint8_t>& data,
                                              std::optional<std::uint32_t> declaredLength = std::nullopt) {
    const std::uint32_t length = declaredLength.value_or(static_cast<std::uint32_t>(data.size()));
    std::vector<std::uint8_t> chunk{std::uint8_t(length >> 24), std::uint8_t(length >> 16),
                                    std::uint8_t(length >> 8), std::uint8_t(length)};
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    const uLong crc = ::crc32(0, chunk.data() + 4, static_cast<uInt>(chunk.size() - 4));
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(std::uint8_t(crc >> shift));
    const std::ptrdiff_t afterHeader = 8 + 4 + 4 + 13 + 4;  // the signature and the IHDR chunk
    png.insert(png.begin() + afterHeader, chunk.begin(), chunk.end());
    return png;
}

// An RGB or RGBA raster as an uncompressed TIFF with the orientation tag when given; the alpha of an RGBA
// raster is marked unassociated (straight) unless `associatedAlpha`, in which case the bytes are stored as
// they are, premultiplied or not.
inline void writeTiff(const std::filesystem::path& file, const Raster& raster,
                      std::optional<std::uint16_t> orientation = std::nullopt, bool associatedAlpha = false) {
    TIFF* tiff = TIFFOpen(file.c_str(), "w");
    if (tiff == nullptr) throw std::runtime_error("cannot write " + file.string());
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, raster.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, raster.height);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, raster.channels);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 4);
    if (raster.channels == 4) {
        const uint16_t extra[] = {associatedAlpha ? uint16_t{EXTRASAMPLE_ASSOCALPHA}
                                                  : uint16_t{EXTRASAMPLE_UNASSALPHA}};
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, extra);
    }
    if (orientation) TIFFSetField(tiff, TIFFTAG_ORIENTATION, *orientation);
    for (int y = 0; y < raster.height; ++y) {
        if (TIFFWriteScanline(tiff, const_cast<std::uint8_t*>(raster.at(0, y)), y, 0) < 0) {
            TIFFClose(tiff);
            throw std::runtime_error("libtiff refused to write");
        }
    }
    TIFFClose(tiff);
}

// GIF frames of one size on a screen of the same size, sharing one palette; `transparent` names the
// transparent palette index of every frame (or -1).
inline void writeGif(const std::filesystem::path& file, int width, int height,
                     const std::vector<std::vector<std::uint8_t>>& frames,
                     const std::vector<GifColorType>& palette, int transparent = -1) {
    int error = 0;
    GifFileType* gif = EGifOpenFileName(file.c_str(), false, &error);
    if (gif == nullptr) throw std::runtime_error("cannot write " + file.string());
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    for (std::size_t i = 0; i < palette.size() && i < 256; ++i) map->Colors[i] = palette[i];
    bool ok = EGifPutScreenDesc(gif, width, height, 8, 0, map) != GIF_ERROR;
    EGifSetGifVersion(gif, true);
    for (const auto& frame : frames) {
        GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 10, transparent};
        GifByteType extension[4];
        const size_t length = EGifGCBToExtension(&control, extension);
        ok = ok &&
             EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension) != GIF_ERROR;
        ok = ok && EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr) != GIF_ERROR;
        for (int y = 0; ok && y < height; ++y) {
            ok = EGifPutLine(gif, const_cast<GifPixelType*>(frame.data()) + std::size_t(y) * width, width) !=
                 GIF_ERROR;
        }
    }
    GifFreeMapObject(map);
    ok = EGifCloseFile(gif, &error) != GIF_ERROR && ok;
    if (!ok) throw std::runtime_error("giflib refused to write");
}

// An RGBA raster as a lossless WebP; with an orientation, an extended (VP8X) container with an EXIF chunk.
inline void writeWebp(const std::filesystem::path& file, const Raster& raster,
                      std::optional<std::uint16_t> orientation = std::nullopt) {
    if (raster.channels != 4) throw std::runtime_error("writeWebp takes RGBA");
    std::uint8_t* encoded = nullptr;
    const std::size_t size =
        WebPEncodeLosslessRGBA(raster.bytes.data(), raster.width, raster.height, raster.width * 4, &encoded);
    if (size == 0) throw std::runtime_error("libwebp refused to write");
    std::vector<std::uint8_t> simple(encoded, encoded + size);
    WebPFree(encoded);
    if (!orientation) return writeBytes(file, simple);
    auto le32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    auto le24 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
        for (int i = 0; i < 3; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
    };
    std::vector<std::uint8_t> body{'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
    le32(body, 10);
    body.push_back(0x08 | 0x10);  // EXIF and alpha present
    body.insert(body.end(), {0, 0, 0});
    le24(body, raster.width - 1);
    le24(body, raster.height - 1);
    body.insert(body.end(), simple.begin() + 12, simple.end());  // the image chunk of the simple file
    const auto exif = exifTiff(*orientation);
    body.insert(body.end(), {'E', 'X', 'I', 'F'});
    le32(body, static_cast<std::uint32_t>(exif.size()));
    body.insert(body.end(), exif.begin(), exif.end());
    if (exif.size() % 2) body.push_back(0);
    std::vector<std::uint8_t> riff{'R', 'I', 'F', 'F'};
    le32(riff, static_cast<std::uint32_t>(body.size()));
    riff.insert(riff.end(), body.begin(), body.end());
    writeBytes(file, riff);
}

// Whether this machine's libheif can write HEIC (it needs its HEVC encoder).
inline bool canWriteHeic() {
    return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
}

// An RGB raster as a HEIC file (lossy, high quality).
inline void writeHeic(const std::filesystem::path& file, const Raster& raster) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    heif_image* image = nullptr;
    auto done = [&](bool ok) {
        if (image) heif_image_release(image);
        if (encoder) heif_encoder_release(encoder);
        heif_context_free(context);
        if (!ok) throw std::runtime_error("libheif refused to write");
    };
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok)
        done(false);
    heif_encoder_set_lossy_quality(encoder, 95);
    if (heif_image_create(raster.width, raster.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB,
                          &image)
                .code != heif_error_Ok ||
        heif_image_add_plane(image, heif_channel_interleaved, raster.width, raster.height, 8).code !=
            heif_error_Ok) {
        done(false);
    }
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    for (int y = 0; y < raster.height; ++y)
        std::memcpy(plane + y * stride, raster.at(0, y), std::size_t(raster.width) * 3);
    bool ok = heif_context_encode_image(context, image, encoder, nullptr, nullptr).code == heif_error_Ok &&
              heif_context_write_to_file(context, file.c_str()).code == heif_error_Ok;
    done(ok);
}

// The bytes of a HEIC file of a 16 × 10 picture, written at `file`, which libheif writes as a grid of one
// larger tile whose descriptor (in the file's 'idat' box, with 16-bit fields) states the picture's size; the
// descriptor's canvas is restated as `width` × `height`, while the size property stays as it was. Empty when
// libheif wrote no such descriptor.
inline std::vector<std::uint8_t> heicWithGridCanvas(const std::filesystem::path& file, std::uint16_t width,
                                                    std::uint16_t height) {
    Raster raster = makeRaster(16, 10);
    for (std::size_t i = 0; i < raster.bytes.size(); ++i) raster.bytes[i] = static_cast<std::uint8_t>(i * 3);
    writeHeic(file, raster);
    std::vector<std::uint8_t> bytes = readBytes(file);
    const std::vector<std::uint8_t> descriptor{0, 0, 0, 16, 'i', 'd', 'a', 't', 0, 0, 0, 0, 0, 16, 0, 10};
    const auto at = std::search(bytes.begin(), bytes.end(), descriptor.begin(), descriptor.end());
    if (at == bytes.end()) return {};
    at[12] = std::uint8_t(width >> 8), at[13] = std::uint8_t(width);
    at[14] = std::uint8_t(height >> 8), at[15] = std::uint8_t(height);
    return bytes;
}

}  // namespace nimbret::testsupport
