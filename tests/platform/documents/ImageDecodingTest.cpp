/*
 * Writes pictures of known pixels to temporary files in each format, decodes them, and compares
 * sizes, colours, alpha and error kinds with what was put in. Most tests follow one path: build a
 * Raster, store it with a testsupport writer, then call readImageProperties for the facts as
 * stored and decodeImage for the finished picture. Others damage files or restate their sizes and
 * expect an ImageError. The replaced operator new serves the whole test program but records sizes
 * only while the test of enormous claims has armed it. HEIC parts run only where libheif can
 * encode.
 */
#include "platform/documents/ImageDecoding.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "support/ImageFiles.h"
#include "support/TemporaryFolder.h"

// Records the largest single operator-new request while armed, to show that a file claiming an enormous size
// is refused before any pixel buffer exists.
namespace {
// Both are atomic because operator new can run on any thread at any time, including the test
// framework's own calls.
std::atomic<bool> trackAllocations{false};
std::atomic<std::size_t> largestAllocation{0};
}  // namespace

// The replacement pair allocates with malloc and frees with free, which GCC cannot see through.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    // The default array form forwards here, so arrays and the storage of standard containers are
    // both counted. Memory that a C library takes straight from malloc does not pass through.
    // Nothing in this function may itself use new, or it would call itself.
    if (trackAllocations.load(std::memory_order_relaxed)) {
        std::size_t seen = largestAllocation.load();
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
        // either when this size has been stored or when another thread has recorded one at least
        // as large.
        while (size > seen && !largestAllocation.compare_exchange_weak(seen, size)) {
        }
    }
    // malloc(0) may return null, which would look like exhausted memory, while operator new must
    // return a usable pointer for size 0; hence at least one byte.
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// Memory from the malloc above must go back through free. A null pointer is fine here, as free
// ignores it.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop

namespace nimbret {
namespace {

using testsupport::Raster;

using TempFolder = testsupport::TemporaryFolder;

// Where the stored pixel (x, y) of a w × h raster goes once orientation o is applied (the EXIF table).
std::pair<int, int> destination(int o, int x, int y, int w, int h) {
    // w and h are the sides as stored; for 5 to 8 the result lies in a picture of h × w. With
    // orientation 6 and a stored 48 × 32, the pixel (0, 0) goes to (31, 0), the top right corner
    // of the 32 × 48 result.
    switch (o) {
        case 1:
            return {x, y};
        case 2:
            return {w - 1 - x, y};
        case 3:
            return {w - 1 - x, h - 1 - y};
        case 4:
            return {x, h - 1 - y};
        case 5:
            return {y, x};
        case 6:
            return {h - 1 - y, x};
        case 7:
            return {h - 1 - y, w - 1 - x};
        case 8:
            return {y, w - 1 - x};
    }
    throw std::logic_error("orientation");
}

// The raster to store with orientation o so that it shows `upright` once turned.
Raster storedFor(const Raster& upright, int o) {
    // Orientations 5 to 8 exchange the sides: an upright 5 × 3 picture is stored as 3 × 5.
    const bool swap = o >= 5;
    Raster stored = testsupport::makeRaster(swap ? upright.height : upright.width,
                                            swap ? upright.width : upright.height, upright.channels);
    for (int y = 0; y < stored.height; ++y) {
        for (int x = 0; x < stored.width; ++x) {
            // Asks where each stored pixel will be shown and fetches its colour from there, so the
            // inverse of the table is never needed.
            auto [column, row] = destination(o, x, y, stored.width, stored.height);
            std::memcpy(stored.at(x, y), upright.at(column, row), upright.channels);
        }
    }
    return stored;
}

// A small picture whose every pixel differs, so any mirror or turn shows.
Raster distinctPixels(int width, int height, int channels) {
    Raster raster = testsupport::makeRaster(width, height, channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = raster.at(x, y);
            // Red follows the column, green the row and blue both. The casts wrap at 256: column 7
            // gives 287, stored as 31. Red repeats after 32 columns, so pixels are sure to differ
            // only in pictures up to that width.
            p[0] = std::uint8_t(40 * x + 7);
            p[1] = std::uint8_t(60 * y + 11);
            p[2] = std::uint8_t(13 * x * y + 5);
            // Full alpha keeps premultiplication from changing the colours, so an exact comparison
            // stays possible.
            if (channels == 4) p[3] = 255;
        }
    }
    return raster;
}

// Four 32 × 16 blocks of plain colour: survives JPEG compression well enough to tell corners apart.
Raster quadrants() {
    static constexpr std::uint8_t colours[4][3] = {
        {220, 30, 30}, {30, 200, 40}, {30, 40, 210}, {230, 220, 40}};
    Raster raster = testsupport::makeRaster(64, 32);
    for (int y = 0; y < 32; ++y) {
        // The block's row counts double: pixel (40, 20) takes colour 1 × 2 + 1 = 3. The blocks'
        // sides are multiples of 16, so JPEG's coding blocks do not straddle two colours, even
        // with reduced colour resolution or exchanged sides.
        for (int x = 0; x < 64; ++x) std::memcpy(raster.at(x, y), colours[(y / 16) * 2 + x / 32], 3);
    }
    return raster;
}

// The sizes are asserted first, because the loops would otherwise read outside a smaller picture.
// Only three channels of `expected` are compared, so it may have three or four, but the picture
// must be opaque throughout. A failed assertion leaves this function, not the calling test.
void expectSamePixels(const BitmapImage& picture, const Raster& expected, int tolerance) {
    ASSERT_EQ(picture.width(), std::size_t(expected.width));
    ASSERT_EQ(picture.height(), std::size_t(expected.height));
    for (int y = 0; y < expected.height; ++y) {
        for (int x = 0; x < expected.width; ++x) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_NEAR(picture.pixel(x, y)[c], expected.at(x, y)[c], tolerance)
                    << "pixel " << x << "," << y << " channel " << c;
            }
            ASSERT_EQ(picture.pixel(x, y)[3], 255);
        }
    }
}

// The order must match the names in caseName, which are indexed by the enumerator's value.
enum class Writer { jpeg, png, tiff, webp };

struct OrientationCase {
    Writer writer;
    int orientation;
};

// Gives names such as jpeg_6. The framework accepts only letters, digits and underscores here, and
// each name must be unique within the suite.
std::string caseName(const ::testing::TestParamInfo<OrientationCase>& info) {
    static const char* names[] = {"jpeg", "png", "tiff", "webp"};
    return std::string(names[int(info.param.writer)]) + "_" + std::to_string(info.param.orientation);
}

class OrientationTest : public ::testing::TestWithParam<OrientationCase> {};

// Stores an upright picture turned the opposite way, tags it with the orientation, and expects
// decoding to bring the upright one back.
TEST_P(OrientationTest, EveryOrientationComesOutUpright) {
    const auto [writer, o] = GetParam();
    TempFolder folder;
    const auto file = folder / "picture";
    const bool lossy = writer == Writer::jpeg;
    // JPEG alters fine detail, so it gets large plain blocks and a tolerance; the lossless formats
    // get 15 distinct pixels that must return exactly.
    const Raster upright = lossy ? quadrants() : distinctPixels(5, 3, writer == Writer::webp ? 4 : 3);
    const Raster stored = storedFor(upright, o);
    switch (writer) {
        case Writer::jpeg:
            testsupport::writeJpeg(file, stored, 95, o);
            break;
        case Writer::png:
            testsupport::writePng(file, stored, o);
            break;
        case Writer::tiff:
            testsupport::writeTiff(file, stored, o);
            break;
        case Writer::webp:
            testsupport::writeWebp(file, stored, o);
            break;
    }

    // The properties describe the file as stored, before any turn: the upright 64 × 32 picture
    // with orientation 6 is reported as 32 × 64.
    const ImageProperties properties = readImageProperties(file);
    EXPECT_EQ(properties.pixelWidth, stored.width);
    EXPECT_EQ(properties.pixelHeight, stored.height);
    EXPECT_EQ(properties.orientation, o);

    const Picture upright_ = decodeImage(file);
    if (lossy) {
        ASSERT_EQ(upright_->width(), 64u);
        ASSERT_EQ(upright_->height(), 32u);
        // These are the centres of the four blocks, well away from the edges where JPEG blurs
        // neighbouring colours into each other.
        for (auto [x, y] : {std::pair{16, 8}, {48, 8}, {16, 24}, {48, 24}}) {
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(upright_->pixel(x, y)[c], upright.at(x, y)[c], 12) << x << "," << y;
        }
    } else {
        expectSamePixels(*upright_, upright, 0);
    }

    // Without the turn the sides must be those of the file. Only orientations 5 to 8 can show a
    // difference here, since the others keep the sides.
    DecodeOptions asStored;
    asStored.applyOrientation = false;
    const Picture raw = decodeImage(file, asStored);
    EXPECT_EQ(raw->width(), std::size_t(stored.width));
    EXPECT_EQ(raw->height(), std::size_t(stored.height));
}

// Pairs each of the four writers with the orientations 1 to 8, which makes 32 cases.
std::vector<OrientationCase> orientationCases() {
    std::vector<OrientationCase> cases;
    for (Writer writer : {Writer::jpeg, Writer::png, Writer::tiff, Writer::webp}) {
        for (int o = 1; o <= 8; ++o) cases.push_back({writer, o});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Formats, OrientationTest, ::testing::ValuesIn(orientationCases()), caseName);

// Checks orientation 6 against a corner placed by hand, independently of destination and
// storedFor, which the suite above relies on for its expected pixels.
TEST(ImageDecodingTest, QuarterTurnedPhotoPutsStoredTopLeftAtTopRight) {
    TempFolder folder;
    Raster stored = testsupport::makeRaster(48, 32);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 48; ++x) {
            const bool corner = x < 16 && y < 16;
            std::uint8_t* p = stored.at(x, y);
            p[0] = corner ? 250 : 10, p[1] = 10, p[2] = 10;
        }
    }
    testsupport::writeJpeg(folder / "turned.jpg", stored, 95, 6);
    const Picture picture = decodeImage(folder / "turned.jpg");
    ASSERT_EQ(picture->width(), 32u);
    ASSERT_EQ(picture->height(), 48u);
    // The pixel (27, 4) comes from the stored (4, 4), inside the red block, and the upright (4, 4)
    // comes from the stored (4, 27), outside it. Both lie a few pixels from the edges, and the
    // wide thresholds leave room for JPEG's losses.
    EXPECT_GT(picture->pixel(31 - 4, 4)[0], 200);  // top right
    EXPECT_LT(picture->pixel(4, 4)[0], 60);        // top left is no longer the red corner
}

TEST(ImageDecodingTest, PropertiesWithoutOrientation) {
    TempFolder folder;
    const Raster rgb = distinctPixels(7, 5, 3);
    testsupport::writeJpeg(folder / "a.jpg", rgb);
    testsupport::writePng(folder / "a.png", rgb);
    testsupport::writeTiff(folder / "a.tif", rgb);
    testsupport::writeWebp(folder / "a.webp", distinctPixels(7, 5, 4));
    // The frame's 35 indices are 7 × 5 pixels, all of palette entry 1.
    testsupport::writeGif(folder / "a.gif", 7, 5, {std::vector<std::uint8_t>(35, 1)},
                          {{0, 0, 0}, {255, 0, 0}});
    const std::pair<const char*, ImageFormat> files[] = {{"a.jpg", ImageFormat::jpeg},
                                                         {"a.png", ImageFormat::png},
                                                         {"a.tif", ImageFormat::tiff},
                                                         {"a.webp", ImageFormat::webp},
                                                         {"a.gif", ImageFormat::gif}};
    for (const auto& [name, format] : files) {
        const ImageProperties properties = readImageProperties(folder / name);
        EXPECT_EQ(properties.format, format) << name;
        EXPECT_EQ(properties.pixelWidth, 7) << name;
        EXPECT_EQ(properties.pixelHeight, 5) << name;
        // A file that states no orientation must give no value, which callers can tell apart from
        // a stated 1.
        EXPECT_FALSE(properties.orientation.has_value()) << name;
    }
}

// The properties pass on the number as the file has it, here 9, while decoding leaves the pixels
// as they are stored.
TEST(ImageDecodingTest, OrientationOutsideTheEightIsReportedAndIgnoredWhenDecoding) {
    TempFolder folder;
    const Raster rgb = distinctPixels(4, 3, 3);
    testsupport::writePng(folder / "odd.png", rgb, 9);
    EXPECT_EQ(readImageProperties(folder / "odd.png").orientation, 9);
    expectSamePixels(*decodeImage(folder / "odd.png"), rgb, 0);
}

TEST(ImageDecodingTest, TranslucentPixelsArePremultiplied) {
    TempFolder folder;
    Raster rgba = testsupport::makeRaster(2, 1, 4);
    // At alpha 128 the colours become 200 × 128 / 255 ≈ 100, then 50 and 25; the tolerance of 1
    // allows for different rounding. The second pixel has full alpha and must come through
    // unchanged.
    const std::uint8_t pixels[] = {200, 100, 50, 128, 10, 20, 30, 255};
    std::memcpy(rgba.bytes.data(), pixels, sizeof pixels);
    testsupport::writePng(folder / "alpha.png", rgba);
    testsupport::writeWebp(folder / "alpha.webp", rgba);
    testsupport::writeTiff(folder / "alpha.tif", rgba);
    for (const char* name : {"alpha.png", "alpha.webp", "alpha.tif"}) {
        const Picture picture = decodeImage(folder / name);
        EXPECT_EQ(picture->alphaMode(), AlphaMode::premultiplied) << name;
        const std::uint8_t* p = picture->pixel(0, 0);
        EXPECT_NEAR(p[0], 100, 1) << name;
        EXPECT_NEAR(p[1], 50, 1) << name;
        EXPECT_NEAR(p[2], 25, 1) << name;
        EXPECT_EQ(p[3], 128) << name;
        EXPECT_EQ(std::vector<std::uint8_t>(picture->pixel(1, 0), picture->pixel(1, 0) + 4),
                  (std::vector<std::uint8_t>{10, 20, 30, 255}))
            << name;

        const BitmapImage onWhite = drawnOver(*picture, 255, 255, 255);
        EXPECT_EQ(onWhite.alphaMode(), AlphaMode::opaque);
        // 100 + 255 × (127 / 255) ≈ 227
        EXPECT_NEAR(onWhite.pixel(0, 0)[0], 227, 1) << name;
        // Blue by the same sum: 25 + 127 = 152.
        EXPECT_NEAR(onWhite.pixel(0, 0)[2], 152, 1) << name;
        EXPECT_EQ(onWhite.pixel(0, 0)[3], 255) << name;
    }
}

// A premultiplied colour cannot exceed its alpha, yet a file can store one that does.
TEST(ImageDecodingTest, StoredPremultipliedColoursAboveTheirAlphaAreCutDownToIt) {
    TempFolder folder;
    Raster rgba = testsupport::makeRaster(2, 1, 4);
    const std::uint8_t pixels[] = {200, 100, 50, 80, 40, 20, 10, 80};
    std::memcpy(rgba.bytes.data(), pixels, sizeof pixels);
    testsupport::writeTiff(folder / "associated.tif", rgba, std::nullopt, true);
    const Picture picture = decodeImage(folder / "associated.tif");
    EXPECT_EQ(picture->alphaMode(), AlphaMode::premultiplied);
    // In the first pixel 200 and 100 are cut to the alpha of 80 and 50 stays. The unchanged 50
    // also shows that the colours are not multiplied a second time, which would give about 16. The
    // second pixel is within its alpha already.
    EXPECT_EQ(picture->pixels(), (std::vector<std::uint8_t>{80, 80, 50, 80, 40, 20, 10, 80}));
}

TEST(ImageDecodingTest, GifGivesItsFirstFrameWithTransparency) {
    TempFolder folder;
    std::vector<std::uint8_t> first(4 * 3, 1);
    first[0] = 0;  // transparent corner
    const std::vector<std::uint8_t> second(4 * 3, 2);
    // The last argument makes palette entry 0 transparent, which the first frame uses in its top
    // left corner alone.
    testsupport::writeGif(folder / "anim.gif", 4, 3, {first, second},
                          {{0, 0, 0}, {200, 10, 10}, {10, 10, 200}}, 0);
    const Picture picture = decodeImage(folder / "anim.gif");
    ASSERT_EQ(picture->width(), 4u);
    ASSERT_EQ(picture->height(), 3u);
    EXPECT_EQ(picture->alphaMode(), AlphaMode::premultiplied);
    EXPECT_EQ(picture->pixel(0, 0)[3], 0);
    // The opposite corner tells the frames apart: the first has {200, 10, 10} there and the second
    // {10, 10, 200}.
    const std::uint8_t* p = picture->pixel(3, 2);
    EXPECT_EQ(std::vector<std::uint8_t>(p, p + 4), (std::vector<std::uint8_t>{200, 10, 10, 255}));
}

// Samples the same block centres as the JPEG orientation cases, with a slightly wider tolerance of
// 16.
TEST(ImageDecodingTest, HeicDecodes) {
    if (!testsupport::canWriteHeic()) GTEST_SKIP() << "this libheif has no HEVC encoder";
    TempFolder folder;
    const Raster raster = quadrants();
    testsupport::writeHeic(folder / "photo.heic", raster);
    const ImageProperties properties = readImageProperties(folder / "photo.heic");
    EXPECT_EQ(properties.format, ImageFormat::heif);
    EXPECT_EQ(properties.pixelWidth, 64);
    EXPECT_EQ(properties.pixelHeight, 32);
    const Picture picture = decodeImage(folder / "photo.heic");
    ASSERT_EQ(picture->width(), 64u);
    ASSERT_EQ(picture->height(), 32u);
    for (auto [x, y] : {std::pair{16, 8}, {48, 8}, {16, 24}, {48, 24}}) {
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(picture->pixel(x, y)[c], raster.at(x, y)[c], 16) << x << "," << y;
    }
}

TEST(ImageDecodingTest, ReducedSizeKeepsAspectAndColour) {
    TempFolder folder;
    Raster raster = testsupport::makeRaster(800, 400);
    for (std::size_t i = 0; i < raster.bytes.size(); i += 3)
        raster.bytes[i] = 180, raster.bytes[i + 1] = 90, raster.bytes[i + 2] = 30;
    testsupport::writeJpeg(folder / "big.jpg", raster, 95, 6);
    testsupport::writePng(folder / "big.png", raster);
    DecodeOptions options;
    // Bounds the longer side and the other follows in proportion: 800 × 400 becomes 120 × 60,
    // which orientation 6 then turns into 60 × 120 for the JPEG.
    options.maxPixelSize = 120;
    const Picture jpeg = decodeImage(folder / "big.jpg", options);
    EXPECT_EQ(jpeg->width(), 60u);  // turned by orientation 6 after reduction
    EXPECT_EQ(jpeg->height(), 120u);
    const Picture png = decodeImage(folder / "big.png", options);
    EXPECT_EQ(png->width(), 120u);
    EXPECT_EQ(png->height(), 60u);
    for (const Picture& picture : {jpeg, png}) {
        // The picture has a single colour, so its centre shows whether scaling kept the values,
        // whichever way it was turned.
        const std::uint8_t* p = picture->pixel(picture->width() / 2, picture->height() / 2);
        EXPECT_NEAR(p[0], 180, 3);
        EXPECT_NEAR(p[1], 90, 3);
        EXPECT_NEAR(p[2], 30, 3);
    }
    // The limits apply to what is decoded: an 800 × 400 JPEG is too large at full size for this caller but
    // fits at 1/4 scale (200 × 100).
    options.limits.maxPixels = 200 * 100;
    // A scale of 1/8 would give 100 × 50, short of the 120 asked for, so 1/4 is the smallest step
    // that serves. The limit is inclusive: exactly 20,000 pixels pass.
    EXPECT_EQ(decodeImage(folder / "big.jpg", options)->height(), 120u);
    // PNG has no reduced decoding, so its full 320,000 pixels count against the limit even though
    // the result would be small.
    EXPECT_THROW(decodeImage(folder / "big.png", options), ImageError);
    // Never enlarged.
    options = {};
    // Resetting the options also removed the tight pixel limit, so the PNG can be decoded at full
    // size; a bound above its longer side must leave the 800 as it is.
    options.maxPixelSize = 2000;
    EXPECT_EQ(decodeImage(folder / "big.png", options)->width(), 800u);
}

// Files whose headers claim enormous sizes, with hardly any pixel data behind them.
void writeHugePng(const std::filesystem::path& file) {
    std::FILE* out = std::fopen(file.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng checks the sides against its user limits when writing as well, so they are set above
    // the 100000 stated next.
    png_set_user_limits(png, 200000, 200000);
    png_init_io(png, out);
    // At three bytes a pixel this claims 30,000,000,000 bytes of picture.
    png_set_IHDR(png, info, 100000, 100000, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    const png_byte start[] = {0x78, 0x9C, 0, 0, 0, 0, 0, 0};  // the start of a zlib stream, then nothing
    // Writing the chunk directly gives it a valid length and checksum without libpng asking for
    // 100000 rows first.
    png_write_chunk(png, reinterpret_cast<png_const_bytep>("IDAT"), start, sizeof start);
    // Destroyed without png_write_end, so the file stops after this chunk and has no closing one.
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
}

void writeHugeTiff(const std::filesystem::path& file) {
    TIFF* tiff = TIFFOpen(file.c_str(), "w");
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, 100000);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, 100000);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    // One strip covers the whole height, so a single written row is enough for a directory that
    // claims all 100000.
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, 100000);
    std::vector<std::uint8_t> row(100000);
    TIFFWriteScanline(tiff, row.data(), 0, 0);
    TIFFClose(tiff);
}

// A baseline JPEG header (frame and scan) of 65500 × 65500 pixels, the largest JPEG can state.
std::vector<std::uint8_t> hugeJpeg() {
    std::vector<std::uint8_t> bytes{0xFF, 0xD8, 0xFF, 0xC0, 0,    17, 8, 0xFF, 0xDC, 0xFF, 0xDC, 3,
                                    1,    0x11, 0,    2,    0x11, 0,  3, 0x11, 0,    0xFF, 0xDA, 0,
                                    12,   3,    1,    0,    2,    0,  3, 0,    0,    63,   0};
    // Zeros take the place of the coded data, so the file goes on a little past its scan header.
    bytes.resize(bytes.size() + 64, 0);
    return bytes;
}

// Checks both halves of the promise: the properties still report the enormous sizes, and decoding
// refuses them as too large without asking operator new for a buffer of that order.
TEST(ImageDecodingTest, EnormousClaimsAreRefusedBeforeAnyPixelBuffer) {
    TempFolder folder;
    writeHugePng(folder / "huge.png");
    writeHugeTiff(folder / "huge.tif");
    testsupport::writeBytes(folder / "huge.jpg", hugeJpeg());
    // The sides are the largest a GIF's 16-bit fields can hold, and no frame follows.
    testsupport::writeGif(folder / "huge.gif", 65535, 65535, {}, {{0, 0, 0}});
    Raster tiny = distinctPixels(2, 2, 4);
    testsupport::writeWebp(folder / "huge.webp", tiny);
    // Restate the lossless bitstream's size (14 bits a side, after the signature byte) as 16384 × 16384.
    auto webp = testsupport::readBytes(folder / "huge.webp");
    ASSERT_EQ(webp[20], 0x2F);
    // The sizes sit in a little-endian 32-bit word behind the 12-byte file header, the 8-byte
    // chunk header and the signature byte. The assertion on byte 20 makes sure that the file has
    // this layout before it is changed.
    std::uint32_t bits = webp[21] | webp[22] << 8 | webp[23] << 16 | std::uint32_t(webp[24]) << 24;
    // Keeps the top four bits, which are not part of the size, and replaces the 28 below. Each
    // side is stored less one, so 16383 states 16384: the width in the low 14 bits, the height
    // above it.
    bits = (bits & ~0x0FFFFFFFu) | 16383u | 16383u << 14;
    for (int i = 0; i < 4; ++i) webp[21 + i] = std::uint8_t(bits >> (8 * i));
    testsupport::writeBytes(folder / "huge.webp", webp);

    std::vector<std::string> names{"huge.png", "huge.tif", "huge.jpg", "huge.gif", "huge.webp"};
    if (testsupport::canWriteHeic()) {
        // A grid whose descriptor states 20000 × 20000 (each side within the limits, not the product).
        const auto heic = testsupport::heicWithGridCanvas(folder / "huge.heic", 20000, 20000);
        ASSERT_FALSE(heic.empty()) << "no grid descriptor of 16 x 10 in libheif's file";
        testsupport::writeBytes(folder / "huge.heic", heic);
        // The properties still give the picture's own width of 16, so the refusal below has to
        // come from the grid's canvas.
        EXPECT_EQ(readImageProperties(folder / "huge.heic").pixelWidth, 16);
        names.push_back("huge.heic");
    }

    EXPECT_EQ(readImageProperties(folder / "huge.png").pixelWidth, 100000);
    EXPECT_EQ(readImageProperties(folder / "huge.tif").pixelHeight, 100000);
    EXPECT_EQ(readImageProperties(folder / "huge.jpg").pixelWidth, 65500);
    EXPECT_EQ(readImageProperties(folder / "huge.webp").pixelWidth, 16384);
    for (const std::string& name : names) {
        // Cleared before arming, so each file is judged by its own largest request and not by one
        // left from the file before.
        largestAllocation = 0;
        trackAllocations = true;
        try {
            decodeImage(folder / name);
            ADD_FAILURE() << name << " decoded";
        } catch (const ImageError& error) {
            EXPECT_EQ(error.kind(), ImageError::Kind::tooLarge) << name << ": " << error.what();
        }
        // Disarmed before the check below, so that the framework's own allocations for it are not
        // recorded.
        trackAllocations = false;
        // The smallest claim, 16384 × 16384 in the WebP file, would need 1 GiB at four bytes a
        // pixel, so a limit of 1 MiB separates ordinary bookkeeping from a pixel buffer.
        EXPECT_LT(largestAllocation.load(), std::size_t(1) << 20) << name;
    }
}

TEST(ImageDecodingTest, AHeifGridIsCheckedAtItsDescriptorsCanvas) {
    if (!testsupport::canWriteHeic()) GTEST_SKIP() << "this libheif has no HEVC encoder";
    TempFolder folder;
    DecodeOptions options;
    // The pixel limit is exactly 50 × 40, which therefore passes the size check and fails only as
    // corrupt, while 50 × 41 = 2050 is too large. 101 × 10 has just 1010 pixels and is refused for
    // its side alone.
    options.limits = {.maxSide = 100, .maxPixels = 2000};
    using Kind = ImageError::Kind;
    struct Case {
        std::uint16_t width, height;
        std::optional<Kind> error;  // absent: the picture decodes
    };
    // A canvas within the limits but of another size than the picture's is no picture either.
    for (const Case& c :
         {Case{16, 10, std::nullopt}, Case{50, 40, Kind::corrupt}, Case{50, 41, Kind::tooLarge},
          Case{101, 10, Kind::tooLarge}, Case{10, 101, Kind::tooLarge}}) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const auto heic = testsupport::heicWithGridCanvas(folder / "grid.heic", c.width, c.height);
        ASSERT_FALSE(heic.empty()) << "no grid descriptor of 16 x 10 in libheif's file";
        try {
            EXPECT_EQ(decodeImage(std::span<const std::uint8_t>(heic), options)->width(), 16u);
            // Reached only when decoding succeeded, so a case that expected an error fails here.
            EXPECT_EQ(c.error, std::nullopt);
        } catch (const ImageError& error) {
            EXPECT_EQ(c.error, error.kind()) << error.what();
        }
    }
}

TEST(ImageDecodingTest, PngChunksLongerThanLibpngsChunkLimitAreNeverReadIntoMemory) {
    TempFolder folder;
    testsupport::writePng(folder / "plain.png", distinctPixels(6, 4, 3));
    const std::vector<std::uint8_t> plain = testsupport::readBytes(folder / "plain.png");
    // Holds orientation 6, so a 6 × 4 picture comes out 4 wide when the chunk is used and 6 wide
    // when it is not. The widths below tell the two apart.
    const std::vector<std::uint8_t> turned = testsupport::exifTiff(6);

    // Within the limit the chunk is read: the picture is turned upright.
    testsupport::writeBytes(folder / "exif.png", testsupport::withPngChunk(plain, "eXIf", turned));
    EXPECT_EQ(decodeImage(folder / "exif.png")->width(), 4u);

    // One byte past libpng's chunk limit (8,000,000 bytes) the chunk is skipped whole, and the picture
    // decodes as stored.
    std::vector<std::uint8_t> padded = turned;
    // The zeros go behind data that is valid by itself, so the orientation could still be found if
    // the chunk were read; its absence shows that the chunk was skipped.
    padded.resize(8'000'001, 0);
    testsupport::writeBytes(folder / "padded.png", testsupport::withPngChunk(plain, "eXIf", padded));
    EXPECT_EQ(readImageProperties(folder / "padded.png").orientation, std::nullopt);
    EXPECT_EQ(decodeImage(folder / "padded.png")->width(), 6u);

    // A length of nearly 2 GB with a few bytes behind it is a corrupt file.
    testsupport::writeBytes(folder / "claimed.png",
                            testsupport::withPngChunk(plain, "eXIf", turned, 0x7500001A));
    for (const bool decode : {false, true}) {
        try {
            if (decode)
                decodeImage(folder / "claimed.png");
            else
                readImageProperties(folder / "claimed.png");
            ADD_FAILURE() << "read";
        } catch (const ImageError& error) {
            EXPECT_EQ(error.kind(), ImageError::Kind::corrupt) << error.what();
        }
    }
}

TEST(ImageDecodingTest, TruncatedAndCorruptFilesAreErrors) {
    TempFolder folder;
    Raster noise = testsupport::makeRaster(64, 64);
    std::uint32_t state = 12345;
    // A fixed starting state gives the same noise on every run. The unsigned arithmetic wraps at
    // 32 bits, and the top byte is used because the low bits of such a generator repeat quickly.
    // Noise compresses badly, so a cut file loses real picture data.
    for (auto& byte : noise.bytes) byte = std::uint8_t((state = state * 1664525u + 1013904223u) >> 24);
    Raster noiseAlpha = testsupport::makeRaster(64, 64, 4);
    for (std::size_t i = 0; i < noiseAlpha.bytes.size(); ++i)
        noiseAlpha.bytes[i] = i % 4 == 3 ? 255 : noise.bytes[i / 4 * 3 + i % 4];
    std::vector<std::uint8_t> indices(64 * 64);
    // The palette has four entries, so the indices must stay below 4.
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = noise.bytes[i] % 4;

    std::vector<std::string> names{"a.jpg", "p.jpg", "a.png", "i.png", "a.tif", "a.webp", "a.gif"};
    testsupport::writeJpeg(folder / "a.jpg", noise);
    testsupport::writeJpeg(folder / "p.jpg", noise, 90, std::nullopt, true);
    testsupport::writePng(folder / "a.png", noise);
    testsupport::writePng(folder / "i.png", noise, std::nullopt, true);
    testsupport::writeTiff(folder / "a.tif", noise);
    testsupport::writeWebp(folder / "a.webp", noiseAlpha);
    testsupport::writeGif(folder / "a.gif", 64, 64, {indices},
                          {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}});
    if (testsupport::canWriteHeic()) {
        testsupport::writeHeic(folder / "a.heic", noise);
        names.push_back("a.heic");
    }
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        // The whole file has to decode first; otherwise the errors below would prove nothing about
        // the cut.
        ASSERT_NO_THROW(decodeImage(folder / name));
        const auto whole = testsupport::readBytes(folder / name);
        // Even with nine tenths of the file present, decoding must throw and not hand back a
        // partly filled picture.
        for (double keep : {0.2, 0.6, 0.9}) {
            SCOPED_TRACE(keep);
            const auto truncated = folder / ("cut-" + name);
            testsupport::writeBytes(truncated,
                                    {whole.begin(), whole.begin() + std::ptrdiff_t(whole.size() * keep)});
            EXPECT_THROW(decodeImage(truncated), ImageError);
        }
        // The format's first bytes followed by noise.
        std::vector<std::uint8_t> garbage(whole.begin(), whole.begin() + 12);
        // Twelve bytes are enough to hold WebP's signature, which ends at the twelfth. The
        // generator runs on from the noise above, so each file gets different garbage.
        for (int i = 0; i < 3000; ++i)
            garbage.push_back(std::uint8_t((state = state * 1664525u + 1013904223u) >> 24));
        testsupport::writeBytes(folder / ("bad-" + name), garbage);
        EXPECT_THROW(decodeImage(folder / ("bad-" + name)), ImageError);
    }
}

TEST(ImageDecodingTest, ThreadsDecodeAtTheSameTime) {
    TempFolder folder;
    const Raster rgb = distinctPixels(40, 30, 3);
    testsupport::writeJpeg(folder / "a.jpg", rgb, 90, 6);
    testsupport::writePng(folder / "a.png", rgb, 3);
    testsupport::writeTiff(folder / "a.tif", rgb, 8);
    testsupport::writeWebp(folder / "a.webp", distinctPixels(40, 30, 4), 5);
    testsupport::writeGif(folder / "a.gif", 40, 30, {std::vector<std::uint8_t>(1200, 1)},
                          {{0, 0, 0}, {9, 99, 199}});
    std::vector<std::string> names{"a.jpg", "a.png", "a.tif", "a.webp", "a.gif"};
    if (testsupport::canWriteHeic()) {
        testsupport::writeHeic(folder / "a.heic", rgb);
        names.push_back("a.heic");
    }
    std::vector<std::vector<std::uint8_t>> expected;
    // Decoded one after another before any thread starts, as the reference for the results decoded
    // at the same time. From here on the threads only read the names and these pixels.
    for (const auto& name : names) expected.push_back(decodeImage(folder / name)->pixels());
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // The thread's number is copied, because the loop variable goes on changing while the
        // threads run; the rest is shared by reference and outlives them through the join below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                // Each thread starts at another place and moves on by one: with five names, thread
                // 3 takes files 3, 4, 0 and 1. Thread 5 then begins on file 0 along with thread 0,
                // so one file can also be decoded twice at once.
                const std::size_t i = (t + round) % names.size();
                if (decodeImage(folder / names[i])->pixels() != expected[i]) ++mismatches;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Both ways into the decoder must agree byte for byte, at full size and reduced, including for
// pictures that are turned.
TEST(ImageDecodingTest, BytesInMemoryDecodeAsTheirFileDoes) {
    TempFolder folder;
    const Raster rgb = distinctPixels(37, 23, 3);
    const Raster rgba = distinctPixels(37, 23, 4);
    std::vector<std::uint8_t> indices(37 * 23);
    for (std::size_t i = 0; i < indices.size(); ++i) indices[i] = std::uint8_t(i % 3);
    std::vector<std::string> names{"a.jpg", "a.png", "i.png", "a.tif", "a.webp", "a.gif"};
    testsupport::writeJpeg(folder / "a.jpg", rgb, 90, 6);
    testsupport::writePng(folder / "a.png", rgba, 3);
    testsupport::writePng(folder / "i.png", rgb, std::nullopt, true);
    testsupport::writeTiff(folder / "a.tif", rgb, 8);
    testsupport::writeWebp(folder / "a.webp", rgba, 5);
    testsupport::writeGif(folder / "a.gif", 37, 23, {indices}, {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}});
    if (testsupport::canWriteHeic()) {
        testsupport::writeHeic(folder / "a.heic", rgb);
        names.push_back("a.heic");
    }
    DecodeOptions small;
    // Less than both sides of the 37 × 23 pictures, so each format goes through reduction as well.
    small.maxPixelSize = 16;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::vector<std::uint8_t> bytes = testsupport::readBytes(folder / name);
        for (const DecodeOptions& options : {DecodeOptions{}, small}) {
            const Picture fromFile = decodeImage(folder / name, options);
            const Picture fromBytes = decodeImage(std::span<const std::uint8_t>(bytes), options);
            EXPECT_EQ(fromBytes->width(), fromFile->width());
            EXPECT_EQ(fromBytes->height(), fromFile->height());
            EXPECT_EQ(fromBytes->alphaMode(), fromFile->alphaMode());
            EXPECT_EQ(fromBytes->pixels(), fromFile->pixels());
        }
        // Half a file must fail from memory too, where the end of the data is the end of the span
        // and not of a file.
        const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + std::ptrdiff_t(bytes.size() / 2));
        EXPECT_THROW(decodeImage(std::span<const std::uint8_t>(cut)), ImageError);
    }
    try {
        // An empty span has no signature to recognise, so it is of an unsupported format and not a
        // corrupt picture.
        decodeImage(std::span<const std::uint8_t>());
        ADD_FAILURE() << "no error for no bytes";
    } catch (const ImageError& error) {
        EXPECT_EQ(error.kind(), ImageError::Kind::unsupported);
    }
}

TEST(ImageDecodingTest, UnreadableAndUnsupportedFiles) {
    TempFolder folder;
    testsupport::writeBytes(folder / "notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    testsupport::writeBytes(folder / "empty.jpg", {});
    // The content decides and not the name: an empty file called .jpg is unsupported, just like
    // plain text, while a file that does not exist is unreadable.
    const std::pair<std::string, ImageError::Kind> cases[] = {{"missing.jpg", ImageError::Kind::unreadable},
                                                              {"notes.txt", ImageError::Kind::unsupported},
                                                              {"empty.jpg", ImageError::Kind::unsupported}};
    for (const auto& [name, kind] : cases) {
        // Reading the properties and decoding must report the same kind for the same file.
        for (bool decode : {false, true}) {
            try {
                if (decode) {
                    decodeImage(folder / name);
                } else {
                    readImageProperties(folder / name);
                }
                ADD_FAILURE() << name;
            } catch (const ImageError& error) {
                EXPECT_EQ(error.kind(), kind) << name;
            }
        }
    }
}

}  // namespace
}  // namespace nimbret
