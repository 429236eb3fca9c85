// Decode-and-thumbnail throughput: every picture of a folder of generated photos decoded to at most 1024
// pixels on its longer side, as indexing does for photos; full-size decoding beside it for comparison.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/documents/ImageDecoding.h"
#include "support/ImageFiles.h"
#include "support/TemporaryFolder.h"

namespace {

using nimbret::testsupport::Raster;

// A photo-like raster: smooth gradients with a little noise, which compresses like a camera picture.
Raster photo(int width, int height, unsigned seed) {
    Raster raster = nimbret::testsupport::makeRaster(width, height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = raster.at(x, y);
            // Unsigned arithmetic wraps by definition, so the sequence is the same for a given
            // starting seed.
            seed = seed * 1664525u + 1013904223u;
            // The top four bits give 0 to 15, so the noise runs from -8 to 7.
            const int noise = int(seed >> 28) - 8;
            p[0] = std::uint8_t(std::clamp(int(128 + 100 * std::sin(x * 0.003 + seed % 3)) + noise, 0, 255));
            p[1] = std::uint8_t(std::clamp(int(128 + 90 * std::cos(y * 0.004)) + noise, 0, 255));
            // Here the clamp matters: in a 4032 x 3024 picture the gradient runs from 0 to 254,
            // and noise would take it to -8 or 261, which would wrap around in a byte.
            p[2] = std::uint8_t(std::clamp((x + y) * 255 / (width + height) + noise, 0, 255));
        }
    }
    return raster;
}

struct Corpus {
    nimbret::testsupport::TemporaryFolder temporary;
    // Must stay declared after `temporary`, because members are initialized in declaration order
    // and this one reads its path.
    std::filesystem::path folder = temporary.path();
    std::vector<std::filesystem::path> jpegs;
    std::vector<std::filesystem::path> pngs;

    Corpus() {
        for (int i = 0; i < 8; ++i) {
            jpegs.push_back(folder / ("photo" + std::to_string(i) + ".jpg"));
            // 12-megapixel photos, every other one turned by its EXIF orientation.
            nimbret::testsupport::writeJpeg(jpegs.back(), photo(4032, 3024, 17 + i), 90,
                                            i % 2 ? std::optional<std::uint16_t>(6) : std::nullopt);
        }
        // The seed changes with the index, as for the JPEG photos, so no two files of a set start
        // from the same noise.
        for (int i = 0; i < 4; ++i) {
            pngs.push_back(folder / ("screen" + std::to_string(i) + ".png"));
            nimbret::testsupport::writePng(pngs.back(), photo(2560, 1600, 41 + i));
        }
        std::printf("corpus: %zu JPEG photos of 4032 x 3024, %zu PNG pictures of 2560 x 1600 in %s\n",
                    jpegs.size(), pngs.size(), folder.c_str());
    }
};

// The files are written on the first call and shared by all four benchmarks. That call is made
// while the arguments of `decodeAll` are evaluated, before its timed loop, so writing them is not
// measured.
Corpus& corpus() {
    static Corpus shared;
    return shared;
}

void decodeAll(benchmark::State& state, const std::vector<std::filesystem::path>& files,
               std::int64_t maxPixelSize) {
    nimbret::DecodeOptions options;
    options.maxPixelSize = maxPixelSize;
    for (auto _ : state) {
        // One iteration decodes the whole set, so the reported milliseconds stand for 8 JPEG or 4
        // PNG files, not for one picture.
        for (const auto& file : files) benchmark::DoNotOptimize(nimbret::decodeImage(file, options));
    }
    // Read after the loop, when the iteration count is final: 10 iterations over 8 photos make 80
    // items.
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(files.size()));
    state.counters["pictures/s"] =
        benchmark::Counter(double(state.iterations() * files.size()), benchmark::Counter::kIsRate);
}

// At a limit of 1024, a 4032 x 3024 photo scales by 1024/4032 to 1024 x 768.
void JpegThumbnail1024(benchmark::State& state) {
    decodeAll(state, corpus().jpegs, 1024);
}
// Differs from the thumbnail run only in the limit, so the gap between the two times is the effect
// of that limit.
void JpegFullSize(benchmark::State& state) {
    decodeAll(state, corpus().jpegs, 0);
}
void PngThumbnail1024(benchmark::State& state) {
    decodeAll(state, corpus().pngs, 1024);
}
void PngFullSize(benchmark::State& state) {
    decodeAll(state, corpus().pngs, 0);
}

BENCHMARK(JpegThumbnail1024)->Unit(benchmark::kMillisecond);
BENCHMARK(JpegFullSize)->Unit(benchmark::kMillisecond);
BENCHMARK(PngThumbnail1024)->Unit(benchmark::kMillisecond);
BENCHMARK(PngFullSize)->Unit(benchmark::kMillisecond);

}  // namespace
