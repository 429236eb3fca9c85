/*
 * Checks how a PDF is opened from bytes, read page by page and rendered to pixels, and what comes
 * back when it is locked or unreadable. Most tests write a file into the fixture's folder and load
 * it through `openFile`, which hands the whole content to `PdfDocument::fromBytes`. Failure shows
 * as an empty document, page or picture, so the tests assert that a result exists before using it
 * further. The last test also swaps the process's log sink and captures stderr.
 */
#include "platform/documents/PdfDocument.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/log/Log.h"
#include "support/PdfFiles.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture object for each test, so the tests do not share a folder object.
class PdfDocumentFiles : public ::testing::Test {
  protected:
    testsupport::TemporaryFolder folder;
};

// The document in the file `file`, read whole as a caller of the library does.
std::optional<PdfDocument> openFile(const fs::path& file) {
    const std::vector<std::uint8_t> bytes = testsupport::readBytes(file);
    // Building the string from iterators keeps zero bytes, which binary PDF streams may contain; a
    // C string would end at the first one.
    return PdfDocument::fromBytes(std::string(bytes.begin(), bytes.end()));
}

TEST_F(PdfDocumentFiles, ReadsEachPageTextAndMediaBox) {
    const fs::path file = folder / "three.pdf";
    testsupport::writePdf(file, {testsupport::textPage({"Alpha beta gamma", "second line of the first page"}),
                                 testsupport::textPage({"Small page"}, 11, 300, 200),
                                 {}});
    const std::optional<PdfDocument> document = openFile(file);
    ASSERT_TRUE(document);
    EXPECT_FALSE(document->isLocked());
    ASSERT_EQ(document->pageCount(), 3);

    const std::optional<PdfPage> first = document->page(0);
    ASSERT_TRUE(first);
    // Lines are separated by one line end, and the last line of the page is followed by two.
    EXPECT_EQ(first->text(), "Alpha beta gamma\nsecond line of the first page\n\n");
    const PdfBox box = document->page(1)->mediaBox();
    EXPECT_EQ((std::vector<double>{box.x, box.y, box.width, box.height}),
              (std::vector<double>{0, 0, 300, 200}));
    EXPECT_EQ(document->page(2)->text().find_first_not_of(" \n"), std::string::npos) << "a blank page";
    // Three pages make 0 to 2 the valid indexes, so 3 is the first one past the end.
    for (int index : {-1, 3, 1000}) EXPECT_FALSE(document->page(index)) << index;
}

TEST_F(PdfDocumentFiles, RendersThePageOnWhiteAtTheAskedScale) {
    const fs::path file = folder / "pages.pdf";
    testsupport::writePdf(file, {testsupport::textPage({"Dark letters on white paper"}, 30),
                                 testsupport::textPage({"Wide"}, 11, 300, 200)});
    const std::optional<PdfDocument> document = openFile(file);
    ASSERT_TRUE(document);

    // The scale is pixels per page unit: a page 792 high times 1024/792 gives 1024 rows.
    const Picture letter = document->page(0)->render(1024.0 / 792.0);
    ASSERT_TRUE(letter);
    EXPECT_EQ(letter->height(), 1024u);
    // The exact width is about 791.3, so the tolerance accepts both 791 and 792 and does not fix
    // the direction of rounding.
    EXPECT_NEAR(double(letter->width()), 612.0 * 1024 / 792, 1.0);
    EXPECT_EQ(letter->alphaMode(), AlphaMode::opaque);
    std::size_t dark = 0, white = 0;
    for (std::size_t y = 0; y < letter->height(); ++y) {
        for (std::size_t x = 0; x < letter->width(); ++x) {
            const std::uint8_t* pixel = letter->pixel(x, y);
            EXPECT_EQ(pixel[3], 255);
            // Smoothed letter edges may fall between the two thresholds and count as neither dark
            // nor white.
            if (pixel[0] < 64 && pixel[1] < 64 && pixel[2] < 64) ++dark;
            if (pixel[0] == 255 && pixel[1] == 255 && pixel[2] == 255) ++white;
        }
    }
    EXPECT_GT(dark, 500u) << "the letters are drawn";
    EXPECT_GT(white, letter->width() * letter->height() * 9 / 10) << "on white paper";
    // The top left corner holds the text, the bottom half nothing.
    EXPECT_EQ(letter->pixel(letter->width() / 2, 900)[0], 255);

    const Picture wide = document->page(1)->render(2);
    ASSERT_TRUE(wide);
    EXPECT_EQ(wide->width(), 600u);
    EXPECT_EQ(wide->height(), 400u);

    // Besides the values that are not positive and finite, this tries both extremes: on a page 300
    // wide, 1e-4 gives 0.03 pixels and 1e6 gives 300 million.
    for (double scale : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1e-4, 1e6})
        EXPECT_FALSE(document->page(1)->render(scale)) << scale;
}

// A locked file still yields a document, unlike an unreadable one. Callers need `isLocked` to
// learn why the page count is 0.
TEST_F(PdfDocumentFiles, LockedDocumentsOpenButShowNothing) {
    const fs::path file = folder / "locked.pdf";
    testsupport::writeFile(file, testsupport::lockedPdf());
    const std::optional<PdfDocument> document = openFile(file);
    ASSERT_TRUE(document);
    EXPECT_TRUE(document->isLocked());
    EXPECT_EQ(document->pageCount(), 0);
    EXPECT_FALSE(document->page(0));
}

TEST_F(PdfDocumentFiles, FilesThatAreNoReadablePdfDoNotOpen) {
    const fs::path whole = folder / "whole.pdf";
    testsupport::writePdf(whole, {testsupport::textPage({"Some text"})});
    const std::vector<std::uint8_t> raw = testsupport::readBytes(whole);
    const std::string bytes(raw.begin(), raw.end());
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The cases get gradually closer to a real PDF. The garbage one has a header, a trailer and an
    // end marker, but its trailer dictionary is empty and names no root object; the last is the
    // start of a file that was written whole.
    const Case cases[] = {
        {"empty", ""},
        {"not a PDF", "Just some words in a text file.\n"},
        {"a header and nothing else", "%PDF-1.7\n"},
        {"a header and garbage", "%PDF-1.4\n" + std::string(500, '\x9c') + "trailer << >>\n%%EOF\n"},
        {"the first hundred bytes", bytes.substr(0, 100)},
    };
    for (const Case& entry : cases) EXPECT_FALSE(PdfDocument::fromBytes(entry.bytes)) << entry.name;
}

TEST_F(PdfDocumentFiles, LibraryDiagnosticsGoToTheLogAtDebugLevelOnly) {
    const fs::path file = folder / "damaged.pdf";
    // The trailer names object 9 as the root, but the file defines only object 1, so the catalog
    // cannot be reached.
    testsupport::writeFile(file,
                           "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 9 0 R >>\n");
    auto sink = std::make_shared<log::MemorySink>();
    // `setSink` hands back the sink it replaces. It is put back before the first assertion, so an
    // `ASSERT` that ends the test early cannot leave the memory sink in place for later tests.
    const std::shared_ptr<log::Sink> previous = log::setSink(sink);
    ::testing::internal::CaptureStderr();
    // Only the bool is kept, so the document is destroyed within this statement, while stderr and
    // the log are still being captured.
    const bool opened = openFile(file).has_value();
    const std::string printed = ::testing::internal::GetCapturedStderr();
    log::setSink(previous);

    EXPECT_FALSE(opened);
    EXPECT_EQ(printed, "");
    const std::vector<log::Record> records = sink->records();
    // Without this check the loop below would pass on an empty list, even if the diagnostics were
    // lost.
    ASSERT_FALSE(records.empty());
    for (const log::Record& record : records) {
        EXPECT_EQ(record.category, "documents");
        EXPECT_EQ(record.level, log::Level::debug);
    }
}

}  // namespace
}  // namespace nimbret
