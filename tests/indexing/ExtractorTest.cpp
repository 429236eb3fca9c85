/*
 * Checks how an item's content turns into an Extraction of texts and images: notes from strings,
 * files through extract and readText, and a fallback text built from the title and folder. The
 * free helpers make an Item from a path, write raw bytes and produce filler prose, while the
 * ExtractorFiles fixture supplies a temporary folder. The file tests mostly write bytes, name the
 * file to Extractor and compare what comes back. Three outcomes are kept apart: real chunks, the
 * fallback for content that gives nothing usable, and an empty optional for something that cannot
 * be extracted at all.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "NimbretCore/indexing/Extractor.h"
#include "support/FaultyFileSystem.h"
#include "support/TemporaryFolder.h"
#include "support/ZipFiles.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

// Sets only path, title and kind; a test that depends on another field, such as metadataOnly, has
// to set it afterwards.
Item fileItem(const fs::path& path, ItemKind kind = ItemKind::document) {
    Item item;
    item.path = path.string();
    item.title = path.filename().string();
    item.kind = kind;
    return item;
}

// Binary mode keeps the bytes exactly as given, which the encoding and zip tests depend on. The
// temporary stream closes at the end of the statement, so the file is complete before the caller
// goes on.
void write(const fs::path& file, std::string_view bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// One sentence is 51 bytes with its trailing space, so prose(20) gives 1020 bytes, nearly all of
// them letters.
std::string prose(std::size_t sentences) {
    std::string text;
    for (std::size_t i = 0; i < sentences; ++i) text += "The quick brown fox jumps over the lazy dog again. ";
    return text;
}

// Leaves out the locators, so a comparison through this covers only the texts and their order.
std::vector<std::string> textsOf(const Extraction& extraction) {
    std::vector<std::string> texts;
    for (const auto& entry : extraction.texts) texts.push_back(entry.text);
    return texts;
}

class ExtractorFiles : public ::testing::Test {
  protected:
    testsupport::TemporaryFolder folder;
};

TEST(Extractor, FallbackNamesTheItemAndItsFolder) {
    Item item;
    item.path = "/Users/a/Documents/Taxes/scan.pdf";
    item.title = "scan.pdf";
    const Extraction fallback = Extractor::fallbackExtraction(item);
    ASSERT_EQ(fallback.texts.size(), 1u);
    EXPECT_EQ(fallback.texts[0], (Extraction::Text{Locator::whole(), "scan.pdf in Taxes"}));
    EXPECT_TRUE(fallback.images.empty());
    // A file directly under the root has no named parent folder, so the text is expected to show
    // the slash itself.
    item.path = "/scan.pdf";
    EXPECT_EQ(Extractor::fallbackExtraction(item).texts[0].text, "scan.pdf in /");
    EXPECT_TRUE(Extraction{}.isEmpty());
    EXPECT_FALSE(fallback.isEmpty());
}

TEST(Extractor, NoteTextsAreChunksOrTheTitleAlone) {
    // A note without text still gives one entry: its title, under the whole-item locator instead
    // of a chunk locator.
    const Extraction empty = Extractor::extract(std::string_view(""), "Groceries");
    EXPECT_EQ(empty.texts, (std::vector<Extraction::Text>{{Locator::whole(), "Groceries"}}));
    // No prose test for notes: a table of numbers is chunked.
    const std::string numbers = "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 " + std::string(400, '7');
    // The first paragraph holds 431 digits and no letter, which isProse would refuse if it were
    // asked about that paragraph alone. The note is still expected to give two chunks, numbered
    // from 0.
    const Extraction note = Extractor::extract(numbers + "\n\n" + std::string(1500, 'x'), "Numbers");
    ASSERT_EQ(note.texts.size(), 2u);
    EXPECT_EQ(note.texts[0].locator, Locator::chunk(0));
    EXPECT_EQ(note.texts[1].locator, Locator::chunk(1));
    EXPECT_TRUE(note.images.empty());
}

TEST(Extractor, ProseTestCountsLettersAmongTheFirstNonWhiteSpaceCharacters) {
    // The space between the two runs is there to be ignored: mixed(150, 150) has 301 characters,
    // of which 300 count.
    auto mixed = [](std::size_t letterCount, std::size_t others) {
        return std::string(letterCount, 'a') + " " + std::string(others, '7');
    };
    struct Case {
        const char* name;
        std::string text;
        bool prose;
    };
    // Half letters passes (150 of 300) and about 47 percent fails (140 of 300). Short texts get
    // through without any letter, up to 200 counted characters. In the two long cases only the
    // beginning decides: 4000 letters followed by 10000 digits pass although letters make up under
    // 29 percent of the whole, and the reverse order fails.
    const Case cases[] = {
        {"140 letters of 300", mixed(140, 160), false},
        {"150 letters of 300", mixed(150, 150), true},
        {"150 digits", std::string(150, '7'), true},
        {"200 digits", std::string(200, '7'), true},
        {"201 digits", std::string(201, '7'), false},
        {"white space is not counted", mixed(150, 150) + std::string(5000, ' '), true},
        {"only the first 4000 characters", std::string(4000, 'a') + std::string(10000, '7'), true},
        {"digits first", std::string(4000, '7') + std::string(10000, 'a'), false},
        {"letters of other scripts",
         std::string(300, '7') + " " +
             [] {
                 // Each alpha is one letter stored in two bytes. The text must count as 300
                 // letters among 600 characters; a test for ASCII letters would find none.
                 std::string greek;
                 for (int i = 0; i < 300; ++i) greek += "\xCE\xB1";  // alpha
                 return greek;
             }(),
         true},
    };
    for (const Case& c : cases) EXPECT_EQ(Extractor::isProse(c.text), c.prose) << c.name;
}

TEST_F(ExtractorFiles, PlainTextBecomesChunksWithChunkLocators) {
    const fs::path file = folder / "notes.txt";
    // The paragraphs are 1020, 1530 and 102 bytes long and are expected to give three chunks, with
    // locators counting from 0 in text order.
    write(file, prose(20) + "\n\n" + prose(30) + "\n\n" + prose(2));
    const std::optional<Extraction> extraction = Extractor::extract(fileItem(file));
    ASSERT_TRUE(extraction);
    ASSERT_EQ(extraction->texts.size(), 3u);
    for (std::size_t n = 0; n < 3; ++n) EXPECT_EQ(extraction->texts[n].locator, Locator::chunk(n));
    EXPECT_TRUE(extraction->images.empty());
}

TEST_F(ExtractorFiles, TextsThatGiveNoChunkOrAreNoProseGetTheFallback) {
    // Each file can be read but gives nothing to index: no text, too little for a chunk, 409
    // counted characters without a letter, or markup whose only words sit in a style, a script and
    // a comment.
    const std::pair<const char*, std::string> cases[] = {
        {"empty.txt", ""},
        {"tiny.md", "ok"},
        {"table.txt", "1,2,3,4,5\n" + std::string(400, '9')},
        {"markup.html",
         "<html><head><style>body { color: red }</style><script>var x = '<b>not text</b>';</script></head>"
         "<body><!-- nothing --><div><br/></div></body></html>"},
    };
    for (const auto& [name, content] : cases) {
        const fs::path file = folder / name;
        write(file, content);
        const Item item = fileItem(file);
        // Readable files of this sort still give an extraction, unlike the unreadable ones further
        // down, which give an empty optional.
        EXPECT_EQ(textsOf(*Extractor::extract(item)), textsOf(Extractor::fallbackExtraction(item))) << name;
    }
}

TEST_F(ExtractorFiles, WebPagesAreScrubbedAndKeepUnknownEntities) {
    // The upper-case extension must select the web page reader just as the lower-case one would.
    const fs::path file = folder / "page.HTM";
    write(file,
          "<html><body><p>Fish &amp; chips &lt;3</p><script>alert(1)</script>\n<p>Caf&eacute; "
          "\xFF open</p></body></html>");
    const std::optional<std::string> text = Extractor::readText(URL::fileURL(file.string()));
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("Fish & chips <3"), std::string::npos) << *text;
    // The byte FF cannot occur in UTF-8, so it is replaced and the rest of the page is kept. The
    // eacute entity stays as written, while amp and lt are decoded.
    EXPECT_NE(text->find("Caf&eacute; \xEF\xBF\xBD open"), std::string::npos) << *text;  // U+FFFD
    EXPECT_EQ(text->find("alert"), std::string::npos) << *text;
}

TEST_F(ExtractorFiles, PlainTextIsStrictUTF8ElseItsDetectedEncoding) {
    // UTF-8 with a byte-order mark; Latin-1 (invalid as UTF-8); UTF-16 little-endian with its mark.
    write(folder / "bom.txt", "\xEF\xBB\xBFplain words");
    // A hex escape takes in every hex digit that follows it. These end correctly because the next
    // character is a space or an s; a letter from a to f there would be swallowed.
    std::string latin1 = "Le caf\xE9 est pr\xE8s de la gare et il fait tr\xE8s beau aujourd'hui. ";
    // The right side is built before the append, so the sentence ends up in the file three times,
    // which gives the encoding detection a longer sample.
    latin1 += latin1 + latin1;
    write(folder / "latin1.txt", latin1);
    // Each unit goes low byte first, so U+00E9 becomes E9 00. Building a std::string keeps these
    // zero bytes when it is passed to write; a plain literal would be cut at the first one.
    std::string utf16 = "\xFF\xFE";
    for (char16_t unit : std::u16string(u"Caf\u00E9 au lait")) {
        utf16.push_back(static_cast<char>(unit & 0xFF));
        utf16.push_back(static_cast<char>(unit >> 8));
    }
    write(folder / "wide.markdown", utf16);

    // The byte-order mark must not show up in the text. Comparing the optional directly also fails
    // cleanly when there is no text, as an empty optional equals no string.
    EXPECT_EQ(Extractor::readText(URL::fileURL((folder / "bom.txt").string())), "plain words");
    const auto latin = Extractor::readText(URL::fileURL((folder / "latin1.txt").string()));
    ASSERT_TRUE(latin);
    EXPECT_NE(latin->find("Le caf\xC3\xA9 est pr\xC3\xA8s"), std::string::npos) << *latin;
    EXPECT_EQ(Extractor::readText(URL::fileURL((folder / "wide.markdown").string())), "Caf\xC3\xA9 au lait");
}

TEST_F(ExtractorFiles, WordProcessorFormatsReadThroughTheirReaders) {
    // In RTF, \'e9 is a character given by its hex code and \par ends a paragraph, hence the
    // accented letter and the line break expected below.
    write(folder / "letter.RTF", "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}Dear caf\\'e9\\par Bye}");
    write(folder / "report.docx",
          testsupport::zipOf(
              {{"word/document.xml",
                "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
                "<w:body><w:p><w:r><w:t>Quarterly</w:t><w:tab/><w:t>report</w:t></w:r></w:p>"
                "</w:body></w:document>"}}));
    write(folder / "minutes.odt",
          testsupport::zipOf(
              {{"content.xml",
                "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
                "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>"
                "<text:h>Minutes</text:h><text:p>All present</text:p></office:text></office:body>"
                "</office:document-content>"}}));
    // This and the next file have only an opening signature with no document behind it. The result
    // must be an empty optional, not an empty string.
    write(folder / "broken.docx", "PK\x03\x04 not really");
    write(folder / "old.doc", "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
    auto read = [&](const char* name) { return Extractor::readText(URL::fileURL((folder / name).string())); };
    EXPECT_EQ(read("letter.RTF"), "Dear caf\xC3\xA9\nBye");
    EXPECT_EQ(read("report.docx"), "Quarterly\treport\n");
    EXPECT_EQ(read("minutes.odt"), "Minutes\nAll present\n");
    EXPECT_FALSE(read("broken.docx"));
    EXPECT_FALSE(read("old.doc"));
}

TEST_F(ExtractorFiles, UnreadableDocumentsGiveNoExtraction) {
    const fs::path good = folder / "good.txt";
    write(good, prose(3));
    const fs::path big = folder / "big.txt";
    // That is 2097153 bytes, one more than 2 MiB, which is enough to have the file refused.
    write(big, std::string(2 * 1024 * 1024 + 1, 'a'));
    const fs::path link = folder / "link.txt";
    fs::create_symlink(good, link);
    const fs::path pipe = folder / "pipe.txt";
    // Opening a pipe for reading normally blocks until a writer appears, and none does here, so
    // code that simply opened it would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_directory(folder / "folder.md");
    write(folder / "unknown.pages", prose(3));

    files::FaultyFileSystem faulty;
    // The fault exists only in this file system object. The second call uses the default one and
    // succeeds, which shows that the file itself is fine.
    faulty.failOpening(good, EACCES);
    EXPECT_FALSE(Extractor::extract(fileItem(good), faulty)) << "cannot be opened";
    EXPECT_TRUE(Extractor::extract(fileItem(good))) << "the same file, readable";
    // The link points to a readable file and unknown.pages holds good prose, so they are refused
    // for being a link and for the extension, not for their content.
    for (const fs::path& file :
         {big, link, pipe, folder / "folder.md", folder / "unknown.pages", folder / "missing.txt"}) {
        EXPECT_FALSE(Extractor::extract(fileItem(file))) << file;
    }
    EXPECT_FALSE(Extractor::readText(*URL::parse("https://example.com/page.html")));
}

TEST_F(ExtractorFiles, MetadataOnlyItemsGetTheFallbackWithoutBeingOpened) {
    files::FaultyFileSystem faulty;
    for (ItemKind kind : {ItemKind::document, ItemKind::pdf, ItemKind::image}) {
        const fs::path file = folder / "cloud.txt";
        write(file, prose(3));
        // An attempt to open the file would give no extraction, as in the test above. Getting the
        // fallback therefore shows that metadataOnly is looked at first.
        faulty.failOpening(file, EIO);
        Item item = fileItem(file, kind);
        item.metadataOnly = true;
        const std::optional<Extraction> extraction = Extractor::extract(item, faulty);
        ASSERT_TRUE(extraction) << rawValue(kind);
        EXPECT_EQ(textsOf(*extraction), textsOf(Extractor::fallbackExtraction(item))) << rawValue(kind);
    }
}

TEST_F(ExtractorFiles, NotesAndMessagesGiveNoExtraction) {
    for (ItemKind kind : {ItemKind::note, ItemKind::message}) {
        Item item;
        // Paths of these kinds are identifiers, not places on disk. Note text goes through the
        // other extract overload, which takes the text and the title.
        item.path = kind == ItemKind::note ? "notes:1" : "messages:1";
        item.kind = kind;
        EXPECT_FALSE(Extractor::extract(item)) << rawValue(kind);
    }
}

}  // namespace
}  // namespace nimbret
