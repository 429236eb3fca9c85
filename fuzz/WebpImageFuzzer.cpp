// WebP files: properties and decoding (simple lossless files, the extended container with EXIF).

#include "fuzz/support/PictureChecks.h"
#include "fuzz/support/Seeds.h"
#include "support/ImageFiles.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    auto rgba = testsupport::makeRaster(11, 6, 4);
    for (std::size_t i = 0; i < rgba.bytes.size(); ++i) rgba.bytes[i] = static_cast<std::uint8_t>(i * 9);
    testsupport::writeWebp(seeds.file("lossless.webp"), rgba);
    testsupport::writeWebp(seeds.file("rotated.webp"), rgba, 6);
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nimbret::fuzz::checkPictureFile({data, size}, "webp");
    return 0;
}
