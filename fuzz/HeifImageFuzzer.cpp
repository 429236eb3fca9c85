// HEIF files (HEIC): properties and decoding of the primary image, a grid among them.

#include "fuzz/support/PictureChecks.h"
#include "fuzz/support/Seeds.h"
#include "support/ImageFiles.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    // Without libheif's HEVC encoder on this machine the harness starts from nothing but the file type box.
    if (testsupport::canWriteHeic()) {
        auto rgb = testsupport::makeRaster(16, 10);
        for (std::size_t i = 0; i < rgb.bytes.size(); ++i) rgb.bytes[i] = static_cast<std::uint8_t>(i * 3);
        testsupport::writeHeic(seeds.file("picture.heic"), rgb);
        // The grid's canvas restated as 20000 x 20000.
        seeds.add("grid-canvas.heic",
                  testsupport::heicWithGridCanvas(seeds.file("grid-canvas.heic"), 20000, 20000));
    }
    seeds.add("file-type-box.heic", std::string_view("\0\0\0\x18"
                                                     "ftypheic\0\0\0\0mif1heic",
                                                     24));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nimbret::fuzz::checkPictureFile({data, size}, "heic");
    return 0;
}
