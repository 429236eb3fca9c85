// The chunker, alone and behind the extractor's document branch and note texts: any text gives at most
// `limit` chunks, each of 3 to `size` characters and trimmed (its first and last characters are not white
// space), that lie in the cleaned text one after another, without overlap, each beginning and ending on a
// character boundary. A document gives no extraction exactly when its text cannot be read, else the fallback
// or the chunks of its text; a note gives its chunks or its title.
//
// The first byte chooses the way in: a document file of one of the six extensions the extractor reads (the
// rest of the input is the file), a note (the rest is its text), or the chunker with a small size and limit
// (the next two bytes give them, the rest is the text).

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "NimbretCore/indexing/Extractor.h"
#include "fuzz/support/InputFile.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"
#include "support/ZipFiles.h"

namespace nimbret::fuzz {

namespace {

constexpr const char* extensions[] = {"txt", "md", "html", "rtf", "docx", "odt"};
constexpr std::uint8_t noteWay = 6;
constexpr std::uint8_t chunkerWay = 7;
constexpr std::uint8_t ways = 8;

// `text` with every maximal run of the bytes of `set` that is at least `shortest` long replaced by `by`.
std::string replacedRuns(std::string_view text, std::string_view set, std::size_t shortest,
                         std::string_view by) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t start; (start = text.find_first_of(set, at)) != std::string_view::npos;) {
        const std::size_t end = std::min(text.find_first_not_of(set, start), text.size());
        out += text.substr(at, start - at);
        out += end - start >= shortest ? by : text.substr(start, end - start);
        at = end;
    }
    out += text.substr(at);
    return out;
}

// The cleaning the chunker makes first, as it states it: "\r\n" becomes "\n", then every run of spaces and
// tabs one space and every run of three or more newlines two newlines.
std::string cleanedAsStated(std::string_view text) {
    std::string lines;
    std::size_t at = 0;
    for (std::size_t found; (found = text.find("\r\n", at)) != std::string_view::npos; at = found + 2)
        lines += std::string(text.substr(at, found - at)) + "\n";
    lines += text.substr(at);
    return replacedRuns(replacedRuns(lines, " \t", 1, " "), "\n", 3, "\n\n");
}

bool isSpace(std::string_view character) {
    return startsWithClass(character, CharacterClass::whitespacesAndNewlines);
}

void checkChunks(std::string_view text, const std::vector<std::string>& chunks, std::size_t size,
                 std::size_t limit) {
    NIMBRET_PROMISE(chunks.size() <= limit);
    const std::string clean = cleanedAsStated(text);
    CharacterIterator boundaries(clean);
    std::size_t from = 0;
    for (const std::string& chunk : chunks) {
        const std::size_t count = characterCount(chunk);
        NIMBRET_PROMISE(count >= 3 && count <= size);
        CharacterIterator characters(chunk);
        NIMBRET_PROMISE(!isSpace(std::string_view(chunk).substr(0, characters.next(0))));
        NIMBRET_PROMISE(!isSpace(std::string_view(chunk).substr(characters.previous(chunk.size()))));
        // The earliest place after the last chunk where the chunk begins and ends on character boundaries.
        std::size_t at = clean.find(chunk, from);
        while (at != std::string::npos &&
               !(boundaries.isBoundary(at) && boundaries.isBoundary(at + chunk.size())))
            at = clean.find(chunk, at + 1);
        NIMBRET_PROMISE(at != std::string::npos);
        from = at + chunk.size();
    }
}

// The chunk texts of `extraction`, whose locators must be chunk(0), chunk(1), ... and which has no pictures.
std::vector<std::string> chunkTexts(const Extraction& extraction) {
    NIMBRET_PROMISE(extraction.images.empty());
    std::vector<std::string> texts;
    for (const Extraction::Text& text : extraction.texts) {
        NIMBRET_PROMISE(text.locator == Locator::chunk(static_cast<std::int64_t>(texts.size())));
        texts.push_back(text.text);
    }
    return texts;
}

void checkDocument(const std::string& extension, std::string_view bytes) {
    const std::filesystem::path file = writeInputFile("document." + extension, bytes);
    Item item;
    item.path = file.string();
    item.title = file.filename().string();
    item.kind = ItemKind::document;
    const std::optional<Extraction> extraction = Extractor::extract(item);
    const std::optional<std::string> text = Extractor::readText(URL::fileURL(item.path));
    NIMBRET_PROMISE(extraction.has_value() == text.has_value());
    if (!extraction) return;
    const std::vector<std::string> chunks =
        Extractor::chunks(*text, Extractor::chunkCharacters, Extractor::maxChunks);
    checkChunks(*text, chunks, Extractor::chunkCharacters, Extractor::maxChunks);
    if (!Extractor::isProse(*text) || chunks.empty()) {
        NIMBRET_PROMISE(extraction->texts.size() == 1 && extraction->images.empty());
        NIMBRET_PROMISE(extraction->texts[0].locator == Locator::whole());
        NIMBRET_PROMISE(extraction->texts[0].text == Extractor::fallbackExtraction(item).texts[0].text);
    } else {
        NIMBRET_PROMISE(chunkTexts(*extraction) == chunks);
    }
}

void checkNote(std::string_view text) {
    const Extraction extraction = Extractor::extract(text, "title");
    const std::vector<std::string> chunks =
        Extractor::chunks(text, Extractor::chunkCharacters, Extractor::maxChunks);
    checkChunks(text, chunks, Extractor::chunkCharacters, Extractor::maxChunks);
    if (chunks.empty()) {
        NIMBRET_PROMISE(extraction.texts.size() == 1 && extraction.images.empty());
        NIMBRET_PROMISE(extraction.texts[0].locator == Locator::whole() &&
                        extraction.texts[0].text == "title");
    } else {
        NIMBRET_PROMISE(chunkTexts(extraction) == chunks);
    }
}

std::string input(std::uint8_t way, std::string_view rest) {
    return std::string(1, static_cast<char>(way)) + std::string(rest);
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    std::string prose;
    for (int i = 0; i < 40; ++i) prose += "Sentence " + std::to_string(i) + " of the minutes, said twice. ";
    const std::string paragraphs = "Dear team,\r\n\r\n" + prose + "\n\n\n\nBest wishes\t\t and  thanks\n";
    seeds.add("text", input(0, paragraphs));
    seeds.add("markdown", input(1, "# Title\n\n- item one\n- item two\n\n" + prose));
    seeds.add("web-page",
              input(2, "<html><body><p>" + prose + "</p><script>x()</script>&amp; more</body></html>"));
    seeds.add("rich-text", input(3, "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}Dear caf\\'e9\\par " + prose +
                                        "{\\shp{\\*\\shpinst{\\shptxt Box text\\par}}}}"));
    seeds.add("word",
              input(4, testsupport::zipOf({{"word/document.xml",
                                            "<w:document xmlns:w=\"http://schemas.openxmlformats.org/"
                                            "wordprocessingml/2006/main\"><w:body><w:p><w:r><w:t>" +
                                                prose + "</w:t></w:r></w:p></w:body></w:document>"}})));
    seeds.add(
        "open-document",
        input(5, testsupport::zipOf({{"content.xml",
                                      "<office:document-content xmlns:office=\"urn:oasis:names:tc:"
                                      "opendocument:xmlns:office:1.0\" xmlns:text=\"urn:oasis:names:tc:"
                                      "opendocument:xmlns:text:1.0\"><office:body><office:text><text:p>" +
                                          prose +
                                          "</text:p></office:text></office:body>"
                                          "</office:document-content>"}})));
    seeds.add("note", input(noteWay, "Groceries\n\nmilk, eggs\n\n\n" + prose));
    // Marks on spaces, a prepended mark before a space, a flag, "\r" before a paragraph break and a
    // zero-width joiner sequence, cut by a small size.
    seeds.add("clusters",
              std::string{char(chunkerWay), 7, 5} + " \xCC\x81" + "abc def\xD8\x81 gh\r\n\n\xF0\x9F\x87\xAB" +
                  "\xF0\x9F\x87\xB7 x. y!\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB z\r\r\nw \xCC\x88");
    seeds.add("paragraphs", std::string{char(chunkerWay), 40, 12} + paragraphs);
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    if (size == 0) return 0;
    const std::uint8_t way = data[0] % fuzz::ways;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (way < std::size(fuzz::extensions)) {
        fuzz::checkDocument(fuzz::extensions[way], rest);
    } else if (way == fuzz::noteWay) {
        fuzz::checkNote(rest);
    } else if (rest.size() >= 2) {
        const std::size_t chunkSize = 1 + static_cast<std::uint8_t>(rest[0]) % 64;
        const std::size_t limit = static_cast<std::uint8_t>(rest[1]) % 16;
        const std::string_view text = rest.substr(2);
        fuzz::checkChunks(text, Extractor::chunks(text, chunkSize, limit), chunkSize, limit);
    }
    return 0;
}
