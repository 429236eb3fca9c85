// PNG files: properties and decoding (RGB, RGBA, interlaced, eXIf orientation, an eXIf chunk stating nearly
// 2 GB).

#include "fuzz/support/PictureChecks.h"
#include "fuzz/support/Seeds.h"
#include "support/ImageFiles.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    auto rgb = testsupport::makeRaster(12, 9);
    // The cast keeps the low byte, so the ramp wraps: i = 51 gives 255 and i = 52 gives 260,
    // stored as 4.
    for (std::size_t i = 0; i < rgb.bytes.size(); ++i) rgb.bytes[i] = static_cast<std::uint8_t>(i * 5);
    auto rgba = testsupport::makeRaster(10, 7, 4);
    for (std::size_t i = 0; i < rgba.bytes.size(); ++i) rgba.bytes[i] = static_cast<std::uint8_t>(i * 11);
    testsupport::writePng(seeds.file("rgb.png"), rgb);
    testsupport::writePng(seeds.file("rgba-interlaced.png"), rgba, std::nullopt, true);
    // Orientations 5 to 8 swap the sides, so the 12 by 9 raster displays as 9 by 12.
    testsupport::writePng(seeds.file("rotated.png"), rgb, 5);
    // Reads rgb.png back from disk, so it must come after the write above.
    seeds.add("claimed-exif.png", testsupport::withPngChunk(testsupport::readBytes(seeds.file("rgb.png")),
                                                            "eXIf", testsupport::exifTiff(6), 0x7500001A));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nimbret::fuzz::checkPictureFile({data, size}, "png");
    // libFuzzer takes 0 as leave to keep the input in its corpus.
    return 0;
}
