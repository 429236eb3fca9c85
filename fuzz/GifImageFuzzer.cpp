// GIF files: properties and decoding of the first frame (palettes, transparency, animations).

#include "fuzz/support/PictureChecks.h"
#include "fuzz/support/Seeds.h"
#include "support/ImageFiles.h"

namespace nimbret::fuzz {

// Writes two small GIFs, one still and one with two frames, as starting inputs; each fuzzed input
// then goes whole to the shared picture check under the "gif" extension.
void writeSeeds(const Seeds& seeds) {
    const std::vector<GifColorType> palette = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    std::vector<std::uint8_t> first(8 * 5), second(8 * 5);
    for (std::size_t i = 0; i < first.size(); ++i) {
        // The remainder keeps each index within the four palette entries. As the width of 8 is a
        // multiple of 4, every row of the first frame is the same, while the second frame changes
        // index every three pixels.
        first[i] = static_cast<std::uint8_t>(i % 4);
        second[i] = static_cast<std::uint8_t>((i / 3) % 4);
    }
    testsupport::writeGif(seeds.file("still.gif"), 8, 5, {first}, palette);
    testsupport::writeGif(seeds.file("animated-transparent.gif"), 8, 5, {first, second}, palette, 0);
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nimbret::fuzz::checkPictureFile({data, size}, "gif");
    return 0;
}
