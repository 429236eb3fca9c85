// JPEG files: properties and decoding (baseline, progressive, EXIF orientation, reduced-scale decoding).

#include "fuzz/support/PictureChecks.h"
#include "fuzz/support/Seeds.h"
#include "support/ImageFiles.h"

namespace nimbret::fuzz {

// Writes four JPEGs that differ in coding, quality and shape as starting inputs; each fuzzed input
// goes whole to the shared picture check as "jpg".
void writeSeeds(const Seeds& seeds) {
    auto raster = testsupport::makeRaster(24, 16);
    // The cast wraps modulo 256, so byte 36 is 252 and byte 37 is 3, which gives the picture
    // varied content.
    for (std::size_t i = 0; i < raster.bytes.size(); ++i) raster.bytes[i] = static_cast<std::uint8_t>(i * 7);
    testsupport::writeJpeg(seeds.file("baseline.jpg"), raster);
    testsupport::writeJpeg(seeds.file("progressive.jpg"), raster, 80, std::nullopt, true);
    testsupport::writeJpeg(seeds.file("rotated.jpg"), raster, 60, 6);
    // This raster keeps the bytes makeRaster gives it.
    testsupport::writeJpeg(seeds.file("tall.jpg"), testsupport::makeRaster(3, 70), 90, 8);
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nimbret::fuzz::checkPictureFile({data, size}, "jpg");
    return 0;
}
