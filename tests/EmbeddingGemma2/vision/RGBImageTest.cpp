/*
 * Checks what an RGB image accepts, both when built from bytes and when loaded from a file.
 * Loading tests first write a picture into a temporary folder, then compare the upright result or
 * the refusal message. Orientation is checked exactly on PNG files and with tolerant thresholds on
 * a JPEG, whose compression changes sample values.
 */
#include "EmbeddingGemma2/vision/RGBImage.h"

#include <gtest/gtest.h>

#include "support/EmbeddingErrorMessage.h"
#include "support/ImageFiles.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

using testsupport::embeddingErrorMessage;

// The framework builds a new fixture for each test, so files written by one test are not shared
// with another through `folder_`.
class RGBImageTest : public ::testing::Test {
  protected:
    testsupport::TemporaryFolder folder_;
};

TEST_F(RGBImageTest, InitialiserChecksItsInvariants) {
    const std::string message = "Expected RGB8 image, positive dimensions and at most 40 megapixels";
    EXPECT_NO_THROW(RGBImage(2, 3, std::vector<std::uint8_t>(18)));
    // One byte short of 2 × 3 × 3 = 18.
    EXPECT_EQ(embeddingErrorMessage([] { RGBImage(2, 3, std::vector<std::uint8_t>(17)); }), message);
    // An empty list is the right length for zero pixels, so the zero width alone causes the
    // refusal.
    EXPECT_EQ(embeddingErrorMessage([] { RGBImage(0, 3, {}); }), message);
    // 60003 bytes match 20001 × 1, leaving the side length as the only fault.
    EXPECT_EQ(embeddingErrorMessage([] { RGBImage(20001, 1, std::vector<std::uint8_t>(60003)); }), message);
    EXPECT_EQ(embeddingErrorMessage([] { RGBImage(8000, 5001, {}); }), message);  // 40,008,000 pixels
}

// Every orientation of a small lossless picture loads upright, exactly.
TEST_F(RGBImageTest, LoadTurnsEveryOrientationUpright) {
    const int w = 3, h = 2;
    // The largest value is 50 × 2 + 100 × 1 + 2 = 202, so nothing wraps in a byte.
    auto uprightByte = [](int x, int y, int c) { return std::uint8_t(50 * x + 100 * y + c); };
    for (int o = 1; o <= 8; ++o) {
        SCOPED_TRACE(o);
        // Orientations 5 to 8 exchange the axes, so the stored picture is 2 × 3 for an upright 3 ×
        // 2.
        const bool swap = o >= 5;
        testsupport::Raster stored = testsupport::makeRaster(swap ? h : w, swap ? w : h);
        for (int y = 0; y < stored.height; ++y) {
            for (int x = 0; x < stored.width; ++x) {
                const int W = stored.width, H = stored.height;
                // Entry o − 1 gives the upright place of stored pixel (x, y). For orientation 6,
                // with W = 2 and H = 3, stored (0, 0) goes to (2, 0), the top right corner.
                const std::pair<int, int> to[] = {
                    {x, y}, {W - 1 - x, y}, {W - 1 - x, H - 1 - y}, {x, H - 1 - y},
                    {y, x}, {H - 1 - y, x}, {H - 1 - y, W - 1 - x}, {y, W - 1 - x}};
                for (int c = 0; c < 3; ++c)
                    stored.at(x, y)[c] = uprightByte(to[o - 1].first, to[o - 1].second, c);
            }
        }
        testsupport::writePng(folder_ / "o.png", stored, o);
        const RGBImage image = RGBImage::load(folder_ / "o.png");
        ASSERT_EQ(image.width(), w);
        ASSERT_EQ(image.height(), h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_EQ(image.bytes()[(y * w + x) * 3 + c], uprightByte(x, y, c));
    }
}

TEST_F(RGBImageTest, QuarterTurnedJpeg) {
    testsupport::Raster stored = testsupport::makeRaster(64, 48);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) stored.at(x, y)[0] = (x < 16 && y < 16) ? 250 : 5;
    testsupport::writeJpeg(folder_ / "turned.jpg", stored, 95, 6);
    const RGBImage image = RGBImage::load(folder_ / "turned.jpg");
    ASSERT_EQ(image.width(), 48);
    ASSERT_EQ(image.height(), 64);
    // Upright (43, 4) comes from stored (4, 47 − 43) = (4, 4), inside the bright square; upright
    // (4, 4) comes from stored (4, 43), outside it.
    EXPECT_GT(image.bytes()[(4 * 48 + 43) * 3], 200);  // the stored top-left corner, now top right
    EXPECT_LT(image.bytes()[(4 * 48 + 4) * 3], 60);
}

TEST_F(RGBImageTest, LoadRefusals) {
    testsupport::Raster translucent = testsupport::makeRaster(2, 2, 4);
    std::fill(translucent.bytes.begin(), translucent.bytes.end(), 255);
    // Byte 7 is the alpha of the second pixel. One step below opaque in a single pixel is enough
    // for refusal.
    translucent.bytes[7] = 254;
    testsupport::writePng(folder_ / "translucent.png", translucent);
    testsupport::writePng(folder_ / "badorientation.png", testsupport::makeRaster(2, 2), 9);
    // Far below 40 megapixels, yet refused because a side exceeds 20000.
    testsupport::writePng(folder_ / "wide.png", testsupport::makeRaster(20001, 1));
    testsupport::writeBytes(folder_ / "text.png", {'n', 'o', 't'});
    const std::pair<const char*, const char*> cases[] = {
        {"translucent.png", "Transparent image: flatten to opaque RGB before encoding"},
        {"badorientation.png", "Invalid EXIF orientation"},
        {"wide.png", "Cannot decode image or image exceeds 40 megapixels"},
        {"text.png", "Cannot decode image or image exceeds 40 megapixels"},
        {"missing.png", "Cannot decode image or image exceeds 40 megapixels"},
    };
    for (const auto& [name, message] : cases) {
        EXPECT_EQ(embeddingErrorMessage([&] { RGBImage::load(folder_ / name); }), message) << name;
    }
}

}  // namespace
}  // namespace nimbret
