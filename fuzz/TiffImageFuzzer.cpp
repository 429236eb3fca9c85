// TIFF files: properties and decoding (RGB, RGBA with unassociated alpha, the orientation tag).

#include "fuzz/support/PictureChecks.h"
#include "fuzz/support/Seeds.h"
#include "support/ImageFiles.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    auto rgb = testsupport::makeRaster(9, 6);
    for (std::size_t i = 0; i < rgb.bytes.size(); ++i) rgb.bytes[i] = static_cast<std::uint8_t>(i * 3);
    auto rgba = testsupport::makeRaster(5, 8, 4);
    // Wraps at the byte: i = 19 gives 247 and i = 20 gives 260, stored as 4.
    for (std::size_t i = 0; i < rgba.bytes.size(); ++i) rgba.bytes[i] = static_cast<std::uint8_t>(i * 13);
    testsupport::writeTiff(seeds.file("rgb.tif"), rgb);
    testsupport::writeTiff(seeds.file("rgba.tif"), rgba);
    // The pixels are those of rgb.tif, so only the orientation differs. Value 7 swaps the sides,
    // which makes the 9 by 6 raster display as 6 by 9.
    testsupport::writeTiff(seeds.file("rotated.tif"), rgb, 7);
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nimbret::fuzz::checkPictureFile({data, size}, "tif");
    return 0;
}
