// PDF files: opening, the locked test, page count, and for the first pages their text, media box and a small
// rendering. Nothing may throw or crash; a rendered page must be opaque and no larger than it was asked to
// be.

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/support/Seeds.h"
#include "platform/documents/PdfDocument.h"
#include "support/PdfFiles.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    const testsupport::Raster scan = testsupport::textPicture({"Scanned words"}, 120, 160, 12);
    testsupport::writePdf(seeds.file("text-and-scan.pdf"),
                          {testsupport::textPage({"A line of text", "and another"}),
                           testsupport::picturePage(scan, 300, 400),
                           {}});
    seeds.add("locked.pdf", testsupport::lockedPdf());
    seeds.add("boxes.pdf", testsupport::handWrittenPages({{"0 0 612 792", "Plain\nlines"},
                                                          {"-50 -50 0 0", "Negative"},
                                                          {"0 0 0 0", "Empty"},
                                                          {"0 0 10000000 1", "Thin"}}));
}

}  // namespace nimbret::fuzz

namespace {

// The longer side of the small rendering each page gets, in pixels.
constexpr double renderingSide = 96;
constexpr int pagesLooked = 4;

[[noreturn]] void broken(const char* promise) {
    std::fprintf(stderr, "broken promise: %s\n", promise);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::optional<PdfDocument> document =
        PdfDocument::fromBytes(std::string(reinterpret_cast<const char*>(data), size));
    if (!document) return 0;
    const bool locked = document->isLocked();
    const int pages = document->pageCount();
    if (pages < 0 || (locked && pages != 0)) broken("page count");
    for (int index = 0; index < std::min(pages, pagesLooked); ++index) {
        const std::optional<PdfPage> page = document->page(index);
        if (!page) continue;
        (void)page->text();
        const PdfBox box = page->mediaBox();
        const double longer = std::max(std::fabs(box.width), std::fabs(box.height));
        if (!std::isfinite(longer) || !(longer > 0)) continue;
        const Picture picture = page->render(renderingSide / longer);
        if (!picture) continue;
        if (double(std::max(picture->width(), picture->height())) > renderingSide + 1)
            broken("the rendering is no larger than its scale gives");
        if (picture->alphaMode() != AlphaMode::opaque) broken("the rendering is opaque");
    }
    if (document->page(pages)) broken("no page past the count");
    return 0;
}
