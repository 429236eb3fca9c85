/*
 * Checks what the extractor takes from pictures and PDF documents: which files give an extraction,
 * which thumbnails and texts it holds, and how a cancellation ends it. The tests write files into
 * a temporary folder and pass them to Extractor::extract, either with a scripted recognizer, whose
 * answers and calls are under the test's control, or with the default one, which has to read
 * printed text. Cancellation reaches the extractor through the calling thread's JobContext, which
 * a scope object replaces for the rest of a test.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "NimbretCore/indexing/Extractor.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/JobContext.h"
#include "support/PdfFiles.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

// A recognizer that answers what the test says and counts its calls.
class ScriptedRecognizer : public TextRecognizer {
  public:
    explicit ScriptedRecognizer(std::string text) : text_(std::move(text)) {}

    // Ignores the stop token, so a cancellation has to be noticed by the extractor itself. The
    // action runs with the mutex held and must not call sizes(), which would lock it a second
    // time.
    std::string recognize(const BitmapImage& picture, std::stop_token, const LineProgress&) const override {
        std::lock_guard lock(mutex_);
        // Recorded before the action runs, so a call that requests a stop is counted too.
        sizes_.emplace_back(picture.width(), picture.height());
        if (onCall_) onCall_();
        return text_;
    }
    // Runs `action` inside every call.
    void onCall(std::function<void()> action) { onCall_ = std::move(action); }
    std::vector<std::pair<std::size_t, std::size_t>> sizes() const {
        std::lock_guard lock(mutex_);
        return sizes_;
    }

  private:
    std::string text_;
    // Not guarded by the mutex, so it has to be set before the recognizer is in use.
    std::function<void()> onCall_;
    // Mutable, like sizes_, because recognize is const and still has to lock and record.
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::size_t, std::size_t>> sizes_;  // guarded by mutex_
};

// The calling thread's context with the cancellation of `stop`.
JobContext cancellableBy(const std::stop_source& stop) {
    // Starts from a copy of the current context, so that only the stop token changes.
    JobContext context = JobContext::current();
    context.stopToken = stop.get_token();
    return context;
}

// Does not touch the file, so it also serves for names that do not exist.
Item fileItem(const fs::path& path, ItemKind kind) {
    Item item;
    item.path = path.string();
    item.title = path.filename().string();
    item.kind = kind;
    return item;
}

// `count` characters of words of nine letters, lines of at most 80 joined by "\n" when `lines`.
std::string prose(std::size_t count, bool lines = false) {
    // Every tenth place gets a space unless it is the last, so the text never ends in one and
    // trimming cannot shorten it: prose(20) has a space at index 9 but an 'a' at index 19.
    std::string text;
    while (text.size() < count) text += text.size() % 10 == 9 && text.size() + 1 < count ? ' ' : 'a';
    if (!lines) return text;
    std::string joined;
    for (const std::string& line : testsupport::wrapped(text, 80))
        joined += (joined.empty() ? "" : "\n") + line;
    return joined;
}

std::vector<Locator> locatorsOf(const Extraction& extraction) {
    std::vector<Locator> locators;
    // One locator for each text, in order and with repeats, so a page that gives two chunks
    // appears twice.
    for (const auto& entry : extraction.texts) locators.push_back(entry.locator);
    return locators;
}

// Joined by newlines the lines have 38 + 42 + 34 + 2 = 116 characters, above the 80 that
// recognised text needs to become a text entry. Shortening them below that would break the tests
// that expect one.
const std::vector<std::string> receipt{"Receipt from the Harbour Street bakery",
                                       "Two loaves of rye bread and one lemon tart",
                                       "Paid by card on the third of March"};

class ExtractorPictures : public ::testing::Test {
  protected:
    testsupport::TemporaryFolder folder;
    // Recognises nothing, so any text in an extraction has another source. Its record of calls
    // also shows whether a page was rendered, and it adds up over all extractions of one test.
    ScriptedRecognizer silent{""};

    fs::path png(const std::string& name, int width, int height) {
        const fs::path file = folder / name;
        testsupport::writePng(file, testsupport::makeRaster(width, height));
        return file;
    }
};

TEST_F(ExtractorPictures, SmallAndThinPicturesAreNotIndexed) {
    struct Case {
        int width, height;
        bool indexed;
        std::size_t thumbnailWidth, thumbnailHeight;
    };
    // The limits apply to the thumbnail, not to the stored picture: 4000 × 300 shrinks by 1024 /
    // 4000 to a height of 76.8, rounded to 77, and is refused although 300 alone would do. In the
    // same way 2000 × 1024 / 3000 is 682.7, which gives 683.
    const Case cases[] = {
        {100, 100, false, 0, 0},        // an icon
        {4000, 300, false, 0, 0},       // a panorama: its thumbnail is 1024 × 77
        {239, 200, false, 0, 0},        // longer side under 240
        {300, 119, false, 0, 0},        // shorter side under 120
        {240, 120, true, 240, 120},     // the smallest indexed picture, not enlarged
        {120, 240, true, 120, 240},     // either way up
        {3000, 2000, true, 1024, 683},  // scaled down to a longer side of 1024
    };
    for (const Case& entry : cases) {
        const std::string name = std::to_string(entry.width) + "x" + std::to_string(entry.height) + ".png";
        const std::optional<Extraction> extraction = Extractor::extract(
            fileItem(png(name, entry.width, entry.height), ItemKind::image), files::system(), silent);
        // Stops the test on a mismatch, so that the lines below do not read an extraction that is
        // not there.
        ASSERT_EQ(extraction.has_value(), entry.indexed) << name;
        if (!entry.indexed) continue;
        ASSERT_EQ(extraction->images.size(), 1u);
        EXPECT_EQ(extraction->images[0].locator, Locator::whole());
        EXPECT_EQ(extraction->images[0].image->width(), entry.thumbnailWidth) << name;
        EXPECT_EQ(extraction->images[0].image->height(), entry.thumbnailHeight) << name;
        EXPECT_TRUE(extraction->texts.empty()) << name;
    }
}

TEST_F(ExtractorPictures, RecognisedTextBecomesATextFromEightyCharacters) {
    const std::string accented = "e\xCC\x81";  // e and a combining acute: one character, three bytes
    struct Case {
        const char* name;
        std::string recognized;
        std::optional<std::string> text;
    };
    std::string accents79;
    for (int i = 0; i < 79; ++i) accents79 += accented;
    // Both limits count characters: 79 accented ones stay below 80 in spite of their 237 bytes.
    // The upper limit is 3200, so 79 + 3122 = 3201 characters lose exactly one. Counting bytes
    // would cut the last case much earlier.
    const Case cases[] = {
        {"nothing", "", std::nullopt},
        {"79 characters", std::string(79, 'w'), std::nullopt},
        {"79 characters of 237 bytes", accents79, std::nullopt},
        {"80 characters", std::string(80, 'w'), std::string(80, 'w')},
        {"5000 characters", std::string(5000, 'w'), std::string(3200, 'w')},
        {"3201 accented characters", accents79 + std::string(3122, 'w'), accents79 + std::string(3121, 'w')},
    };
    // One picture serves all cases, as only the recognizer's answer matters.
    const fs::path file = png("photo.png", 800, 600);
    for (const Case& entry : cases) {
        const ScriptedRecognizer recognizer(entry.recognized);
        const std::optional<Extraction> extraction =
            Extractor::extract(fileItem(file, ItemKind::image), files::system(), recognizer);
        ASSERT_TRUE(extraction) << entry.name;
        ASSERT_EQ(extraction->images.size(), 1u) << entry.name;
        EXPECT_EQ(extraction->images[0].text, entry.recognized) << entry.name << ": the picture keeps it all";
        if (!entry.text) {
            EXPECT_TRUE(extraction->texts.empty()) << entry.name;
            continue;
        }
        // Even 5000 recognised characters give a single shortened text, not several chunks.
        ASSERT_EQ(extraction->texts.size(), 1u) << entry.name;
        EXPECT_EQ(extraction->texts[0], (Extraction::Text{Locator::whole(), *entry.text})) << entry.name;
    }
}

TEST_F(ExtractorPictures, APictureOfPrintedTextIsReadUprightByItsOrientation) {
    const testsupport::Raster upright = testsupport::textPicture(receipt, 900, 400);
    // Stored turned a quarter anticlockwise, with orientation 6 saying how to turn it back.
    testsupport::Raster stored = testsupport::makeRaster(upright.height, upright.width);
    // Moves the pixel at column x, row y to column y, row width - 1 - x, three bytes at a time.
    // The upper right corner (899, 0) lands at (0, 0) and the upper left one at (0, 899), which is
    // a quarter turn anticlockwise.
    for (int y = 0; y < upright.height; ++y)
        for (int x = 0; x < upright.width; ++x)
            std::memcpy(stored.at(y, upright.width - 1 - x), upright.at(x, y), 3);
    const fs::path file = folder / "receipt.png";
    testsupport::writePng(file, stored, 6);

    // No recognizer is passed, so the default one has to read the words, which it can do only if
    // the picture was turned first.
    const std::optional<Extraction> extraction = Extractor::extract(fileItem(file, ItemKind::image));
    ASSERT_TRUE(extraction);
    ASSERT_EQ(extraction->images.size(), 1u);
    // The stored picture is 400 wide, so 900 shows that the orientation was applied. It is under
    // 1024, so nothing was scaled.
    EXPECT_EQ(extraction->images[0].image->width(), 900u);
    EXPECT_EQ(extraction->images[0].text,
              "Receipt from the Harbour Street bakery\nTwo loaves of rye bread and one lemon tart\n"
              "Paid by card on the third of March");
    ASSERT_EQ(extraction->texts.size(), 1u);
    EXPECT_EQ(extraction->texts[0].text, extraction->images[0].text);
}

TEST_F(ExtractorPictures, UnreadablePicturesGiveNoExtraction) {
    const fs::path real = png("real.png", 400, 300);
    // Begins with the correct PNG signature, so the file is refused for what follows, not for its
    // first bytes.
    testsupport::writeFile(folder / "broken.png", "\x89PNG\r\n\x1a\n not really");
    // The link leads to a picture that can be read, as the check after the loop shows, so it is
    // refused for being a link.
    fs::create_symlink(real, folder / "link.png");
    for (const fs::path& file : {folder / "broken.png", folder / "missing.png", folder / "link.png"})
        EXPECT_FALSE(Extractor::extract(fileItem(file, ItemKind::image), files::system(), silent)) << file;
    EXPECT_TRUE(Extractor::extract(fileItem(real, ItemKind::image), files::system(), silent));

    EXPECT_TRUE(Extractor::loadImage(URL::fileURL(real.string()), 1024));
    // A size of zero and an address that is not a file give no image rather than an error.
    EXPECT_FALSE(Extractor::loadImage(URL::fileURL(real.string()), 0));
    EXPECT_FALSE(Extractor::loadImage(*URL::parse("https://example.com/real.png"), 1024));
}

TEST_F(ExtractorPictures, RecognitionEndsWithTheCallingJob) {
    const BitmapImage picture = testsupport::bitmapOf(testsupport::textPicture(receipt, 900, 400));
    // Shows that the picture has words to find, so the empty answer further down can only come
    // from the cancellation.
    EXPECT_NE(Extractor::recognizeText(picture), "");
    std::stop_source stop;
    stop.request_stop();
    // recognizeText takes no token here; it finds the stop request through the context of the
    // calling thread.
    JobContextScope cancelled(cancellableBy(stop));
    EXPECT_EQ(Extractor::recognizeText(picture), "");
}

TEST_F(ExtractorPictures, AnImageCancelledDuringRecognitionIsNotTakenAsRead) {
    std::stop_source stop;
    ScriptedRecognizer recognizer("");
    // The stop comes in the middle of recognition, and the empty answer looks like that of a
    // picture without words. The extractor must look at the token afterwards and throw; otherwise
    // the file would count as read with no text.
    recognizer.onCall([&] { stop.request_stop(); });
    JobContextScope job(cancellableBy(stop));
    EXPECT_THROW(Extractor::extract(fileItem(png("photo.png", 800, 600), ItemKind::image), files::system(),
                                    recognizer),
                 CancellationError);
}

class ExtractorPdf : public ExtractorPictures {
  protected:
    std::optional<Extraction> extract(const fs::path& file, const TextRecognizer& recognizer) {
        return Extractor::extract(fileItem(file, ItemKind::pdf), files::system(), recognizer);
    }
};

TEST_F(ExtractorPdf, TextPagesGiveChunksAndAScannedPageItsPictureAndWords) {
    const fs::path file = folder / "statement.pdf";
    const testsupport::Raster scan = testsupport::textPicture(receipt, 850, 1100, 28);
    testsupport::writePdf(file,
                          {testsupport::textPage(testsupport::wrapped("First page. " + prose(400), 70)),
                           testsupport::picturePage(scan),
                           testsupport::textPage(testsupport::wrapped("Third page. " + prose(300), 70))});
    // Uses the default recognizer, since the words of the second page exist only as a picture.
    const std::optional<Extraction> extraction = Extractor::extract(fileItem(file, ItemKind::pdf));
    ASSERT_TRUE(extraction);

    // The recognised words stand in page order between the other two texts, not after them.
    EXPECT_EQ(locatorsOf(*extraction),
              (std::vector<Locator>{Locator::page(1), Locator::page(2), Locator::page(3)}));
    EXPECT_TRUE(extraction->texts[0].text.starts_with("First page. aaaa")) << extraction->texts[0].text;
    EXPECT_TRUE(extraction->texts[2].text.starts_with("Third page. aaaa")) << extraction->texts[2].text;
    const std::string words =
        "Receipt from the Harbour Street bakery\nTwo loaves of rye bread and one lemon tart\n"
        "Paid by card on the third of March";
    EXPECT_EQ(extraction->texts[1].text, words);

    // Only the scanned page has a picture; the pages with enough text of their own give none.
    ASSERT_EQ(extraction->images.size(), 1u);
    EXPECT_EQ(extraction->images[0].locator, Locator::page(2));
    EXPECT_EQ(extraction->images[0].text, words);
    EXPECT_EQ(extraction->images[0].image->height(), 1024u);
    // The thumbnail has the shape of the page, 612 by 792 points, not that of the scan: 612 × 1024
    // / 792 is about 791.3, hence the tolerance of one pixel.
    EXPECT_NEAR(double(extraction->images[0].image->width()), 612.0 * 1024 / 792, 1.0);
}

TEST_F(ExtractorPdf, PageRules) {
    // A long page gives at most two chunks.
    const fs::path longPage = folder / "long.pdf";
    testsupport::writePdf(longPage, {testsupport::textPage(testsupport::wrapped(prose(4000), 100), 6)});
    std::optional<Extraction> extraction = extract(longPage, silent);
    ASSERT_TRUE(extraction);
    // The 4000 characters would need at least three chunks of 1600; two are kept, both for page 1.
    EXPECT_EQ(locatorsOf(*extraction), (std::vector<Locator>{Locator::page(1), Locator::page(1)}));
    EXPECT_TRUE(extraction->images.empty());
    EXPECT_TRUE(silent.sizes().empty()) << "pages with text of their own are never rendered";

    // Only the first 24 of 30 pages are read.
    std::vector<testsupport::PdfPageContent> pages;
    for (int n = 1; n <= 30; ++n) {
        // 250 characters are enough for a page to count as text, whereas the 150 of the short page
        // further down are not.
        std::vector<std::string> lines = testsupport::wrapped(prose(250), 80);
        lines.insert(lines.begin(), "Page " + std::to_string(n));
        pages.push_back(testsupport::textPage(std::move(lines)));
    }
    const fs::path thirty = folder / "thirty.pdf";
    testsupport::writePdf(thirty, pages);
    extraction = extract(thirty, silent);
    ASSERT_TRUE(extraction);
    // One text for each page that was read, so 24 texts also mean that no page was split or
    // skipped.
    ASSERT_EQ(extraction->texts.size(), 24u);
    EXPECT_EQ(extraction->texts.back().locator, Locator::page(24));
    EXPECT_TRUE(extraction->texts.back().text.starts_with("Page 24")) << extraction->texts.back().text;

    // A page with 150 characters of its own is rendered; with nothing recognised its picture carries them.
    const fs::path shortPage = folder / "short.pdf";
    testsupport::writePdf(shortPage, {testsupport::textPage({prose(150)}, 5)});
    extraction = extract(shortPage, silent);
    ASSERT_TRUE(extraction);
    EXPECT_TRUE(extraction->texts.empty());
    ASSERT_EQ(extraction->images.size(), 1u);
    EXPECT_EQ(extraction->images[0].text, prose(150));
    // The recognizer is shared by the three documents, so a count of one also proves that the
    // thirty pages were not rendered.
    EXPECT_EQ(silent.sizes().size(), 1u);
}

TEST_F(ExtractorPdf, BlankEmptyLockedAndCorruptDocuments) {
    // Blank pages: one picture each, with an empty text, and no text entries.
    const fs::path blank = folder / "blank.pdf";
    testsupport::writePdf(blank, {{}, {}});
    // The default recognizer really looks at these pages and has to find nothing on them.
    std::optional<Extraction> extraction = Extractor::extract(fileItem(blank, ItemKind::pdf));
    ASSERT_TRUE(extraction);
    EXPECT_TRUE(extraction->texts.empty());
    ASSERT_EQ(extraction->images.size(), 2u);
    EXPECT_EQ(extraction->images[1].locator, Locator::page(2));
    EXPECT_EQ(extraction->images[0].text, "");
    EXPECT_EQ(extraction->images[1].text, "");

    // No pages: found by its name and folder.
    const fs::path empty = folder / "empty.pdf";
    testsupport::writeFile(empty, testsupport::handWrittenPages({}));
    extraction = extract(empty, silent);
    ASSERT_TRUE(extraction);
    // Compared with the fallback itself, so the test does not depend on how that words its texts.
    EXPECT_EQ(extraction->texts, Extractor::fallbackExtraction(fileItem(empty, ItemKind::pdf)).texts);

    testsupport::writeFile(folder / "locked.pdf", testsupport::lockedPdf());
    testsupport::writeFile(folder / "corrupt.pdf", "%PDF-1.4\n" + std::string(300, '\x7f') + "\n%%EOF\n");
    fs::create_symlink(blank, folder / "link.pdf");
    // A document that opens but has no pages gets the fallback, while one that cannot be opened
    // gives no extraction at all. The link leads to the readable blank document, so it is refused
    // as a link.
    for (const char* name : {"locked.pdf", "corrupt.pdf", "missing.pdf", "link.pdf"})
        EXPECT_FALSE(extract(folder / name, silent)) << name;
}

TEST_F(ExtractorPdf, PagesWithoutAFiniteBoxAddNothingAndLaterPagesKeepTheirNumbers) {
    // A width of 10^400 points reads as infinite: not drawn, and its short text is not taken either.
    const std::string infinite = "1" + std::string(400, '0');
    const fs::path file = folder / "boxes.pdf";
    // The first page is endless in width and the third in height, so both directions are covered
    // around one normal page.
    testsupport::writeFile(file, testsupport::handWrittenPages({{"0 0 " + infinite + " 792", "Endless"},
                                                                {"0 0 612 792", prose(250, true)},
                                                                {"0 0 612 " + infinite, "Tall"}}));
    const std::optional<Extraction> extraction = extract(file, silent);
    ASSERT_TRUE(extraction);
    // The middle page keeps number 2, because pages are numbered by their place in the document
    // and not by how many gave something.
    EXPECT_EQ(locatorsOf(*extraction), (std::vector<Locator>{Locator::page(2)}));
    EXPECT_TRUE(extraction->images.empty());
    EXPECT_TRUE(silent.sizes().empty());

    const fs::path only = folder / "only-infinite.pdf";
    testsupport::writeFile(only, testsupport::handWrittenPages({{"0 0 " + infinite + " 792", "Endless"}}));
    // When no page adds anything, the result is the same fallback as for a document without pages.
    EXPECT_EQ(extract(only, silent)->texts,
              Extractor::fallbackExtraction(fileItem(only, ItemKind::pdf)).texts);
}

TEST_F(ExtractorPdf, CancellationStopsBetweenPages) {
    std::vector<testsupport::PdfPageContent> pages(5);  // blank pages: each one is rendered and recognised
    const fs::path file = folder / "scans.pdf";
    testsupport::writePdf(file, pages);

    std::stop_source stop;
    ScriptedRecognizer recognizer("words");
    // The stop is requested while the first of the five pages is being recognised, so the
    // extractor has to check the token before it goes on to the second.
    recognizer.onCall([&] { stop.request_stop(); });
    JobContextScope job(cancellableBy(stop));
    EXPECT_THROW(extract(file, recognizer), CancellationError);
    EXPECT_EQ(recognizer.sizes().size(), 1u) << "no page after the cancellation is recognised";
}

}  // namespace
}  // namespace nimbret
