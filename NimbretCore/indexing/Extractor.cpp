/*
 * Turns an item into the texts and pictures to embed. A document goes from path to bytes, is
 * decoded by the format of its extension, must pass a prose test and is then cut into chunks; PDFs
 * and images go to extractPictureFile, and a note's text enters through its own overload. Text
 * that was read but is not worth chunking is replaced by one line naming the item and its folder,
 * while a document that cannot be read gives no extraction at all.
 */
#include "NimbretCore/indexing/Extractor.h"

#include "NimbretCore/indexing/DocumentFormat.h"
#include "NimbretCore/indexing/FileNames.h"
#include "NimbretCore/indexing/FileScanner.h"
#include "NimbretCore/indexing/WebPageScrubber.h"
#include "platform/documents/OfficeTextReader.h"
#include "platform/documents/PlainTextDecoding.h"
#include "platform/documents/RichTextReader.h"
#include "platform/files/FileError.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"
#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

// The prose test looks at no more than this many characters.
constexpr std::size_t proseWindow = 4000;
// Texts with no more non-white-space characters than this always pass the prose test.
constexpr std::size_t proseMinimum = 200;

// The texts of `chunks` with locators chunk(0), chunk(1), ...
Extraction chunkExtraction(std::vector<std::string> chunks) {
    Extraction extraction;
    extraction.texts.reserve(chunks.size());
    for (std::size_t n = 0; n < chunks.size(); ++n)
        extraction.texts.push_back({Locator::chunk(static_cast<std::int64_t>(n)), std::move(chunks[n])});
    return extraction;
}

// An unknown extension and a listed one without a reader, such as "doc", both give no format. The
// table holds lower-case extensions, so "DOCX" is lowered before it is compared.
std::optional<DocumentFormat> formatForExtension(std::string_view extension) {
    const std::string lower = lowercased(extension);
    for (const DocumentType& type : documentTypes) {
        if (type.extension == lower) return type.format;
    }
    return std::nullopt;
}

std::optional<std::string> decode(DocumentFormat format, const std::string& bytes) {
    switch (format) {
        case DocumentFormat::plainText:
            // Detection runs only when the bytes are not valid UTF-8, so well-formed UTF-8 is
            // never taken for another encoding.
            if (auto text = documents::decodeStrictUTF8(bytes)) return text;
            return documents::decodeDetectingEncoding(bytes);
        case DocumentFormat::webPage:
            // Malformed UTF-8 is repaired instead of refused, so a few bad bytes do not make a
            // page unreadable.
            return scrubbedWebPage(utf8::repaired(bytes));
        case DocumentFormat::richText:
            return documents::readRichText(bytes);
        case DocumentFormat::wordDocument:
            return documents::readWordDocument(bytes);
        case DocumentFormat::openDocumentText:
            return documents::readOpenDocumentText(bytes);
    }
    return std::nullopt;
}

}  // namespace

std::optional<Extraction> Extractor::extract(const Item& item, const files::FileSystem& files,
                                             const TextRecognizer& recognizer) {
    // This test comes before the switch so that a metadata-only item of any kind gets its title
    // line without its file being opened.
    if (item.metadataOnly) return fallbackExtraction(item);
    switch (item.kind) {
        case ItemKind::document: {
            std::optional<std::string> text = readText(URL::fileURL(item.path), files);
            // No extraction tells the caller that the file gave no text, unlike the fallbacks
            // below, which stand in for text that was read.
            if (!text) return std::nullopt;
            if (!isProse(*text)) return fallbackExtraction(item);
            std::vector<std::string> pieces = chunks(*text, chunkCharacters, maxChunks);
            // An empty text passes the prose test, since 0 characters is within proseMinimum, so a
            // document without chunks is caught here.
            if (pieces.empty()) return fallbackExtraction(item);
            return chunkExtraction(std::move(pieces));
        }
        case ItemKind::pdf:
        case ItemKind::image:
            return extractPictureFile(item, files, recognizer);
        case ItemKind::note:
        case ItemKind::message:
            return std::nullopt;
    }
    return std::nullopt;
}

// Makes a single text for the whole item: the title "Budget" in the folder "/Work/Reports" gives
// "Budget in Reports".
Extraction Extractor::fallbackExtraction(const Item& item) {
    const std::string folder = item.folder();
    // The root folder is shown as "/" itself. The name is a view into `folder`, which must stay
    // alive until the text is built.
    const std::string_view folderName =
        folder == "/" ? std::string_view(folder) : filenames::lastComponent(folder);
    Extraction extraction;
    extraction.texts.push_back({Locator::whole(), item.title + " in " + std::string(folderName)});
    return extraction;
}

// Notes skip the prose test. When the text yields no chunks, the title stands in for it, so the
// result holds at least one text.
Extraction Extractor::extract(std::string_view noteText, std::string_view title) {
    std::vector<std::string> pieces = chunks(noteText, chunkCharacters, maxChunks);
    if (pieces.empty()) {
        Extraction extraction;
        extraction.texts.push_back({Locator::whole(), std::string(title)});
        return extraction;
    }
    return chunkExtraction(std::move(pieces));
}

// Gives no text for a URL that is not a file, an extension without a reader, a failed read or a
// failed decoding. The format is settled first, so a file that has no reader is never opened.
std::optional<std::string> Extractor::readText(const URL& url, const files::FileSystem& files) {
    if (!url.isFileURL()) return std::nullopt;
    const std::string path = url.path();
    const std::string_view name = filenames::lastComponent(path);
    const std::optional<DocumentFormat> format = formatForExtension(filenames::extension(name));
    if (!format) return std::nullopt;
    // The scanner's limit is applied again at the read, so a file that has grown since it was
    // scanned cannot raise the amount read.
    const auto limit = static_cast<std::size_t>(
        FileScanner::sizeLimit(ItemKind::document, FileScanner::hasPlainTextExtension(name)));
    std::string bytes;
    try {
        // One opening that refuses a link at the last component, so that no file outside the scanned folders
        // is read through one, even when a link takes the file's place between a check and the read; it
        // also refuses devices, pipes and sockets without waiting on them, and reads no more than the limit.
        bytes = files.readFileWithoutFollowing(path, limit);
    } catch (const files::FileError&) {
        return std::nullopt;
    }
    return decode(*format, bytes);
}

// Judges a text by the share of letters among its non-white-space characters, looking only at its
// beginning. It counts characters and not bytes, so a letter of several bytes weighs the same as
// an ASCII one.
bool Extractor::isProse(std::string_view text) {
    std::size_t nonWhiteSpace = 0;
    std::size_t letters = 0;
    std::size_t seen = 0;
    CharacterIterator characters(text);
    // White space uses up the window too, although it is left out of the share.
    for (std::size_t offset = 0; offset < text.size() && seen < proseWindow; ++seen) {
        const std::size_t end = characters.next(offset);
        const std::string_view character = text.substr(offset, end - offset);
        offset = end;
        if (startsWithClass(character, CharacterClass::whiteSpace)) continue;
        ++nonWhiteSpace;
        if (startsWithClass(character, CharacterClass::letters)) ++letters;
    }
    // Beyond the minimum, at least half must be letters: of 300 non-white-space characters, 150
    // letters pass and 149 do not, while 200 or fewer pass without any letter. Doubling the
    // letters avoids the rounding of a division.
    return nonWhiteSpace <= proseMinimum || letters * 2 >= nonWhiteSpace;
}

}  // namespace nimbret
