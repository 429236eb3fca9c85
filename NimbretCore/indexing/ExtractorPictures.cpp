// The picture branches of the extractor: image files as bounded thumbnails with their recognised text, and
// PDF files as page texts or, for pages with almost no text of their own, rendered pages with theirs.

#include <algorithm>
#include <cmath>
#include <span>

#include "NimbretCore/indexing/Extractor.h"
#include "NimbretCore/indexing/FileScanner.h"
#include "platform/concurrency/JobContext.h"
#include "platform/documents/ImageDecoding.h"
#include "platform/documents/PdfDocument.h"
#include "platform/files/FileError.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

// The bytes of the regular file at the file URL `url`, of at most the size limit of `kind`, read in one
// opening that refuses a link at the last component, so that nothing outside the scanned folders is read
// through one, even when a link takes the file's place meanwhile. Absent when the file cannot be read so.
std::optional<std::string> readPictureFile(const URL& url, ItemKind kind, const files::FileSystem& files) {
    if (!url.isFileURL()) return std::nullopt;
    try {
        return files.readFileWithoutFollowing(url.path(),
                                              static_cast<std::size_t>(FileScanner::sizeLimit(kind, false)));
    } catch (const files::FileError&) {
        return std::nullopt;
    }
}

std::optional<Extraction> extractImage(const URL& url, const files::FileSystem& files,
                                       const TextRecognizer& recognizer) {
    const Picture thumbnail = Extractor::loadImage(url, Extractor::pictureSize, files);
    if (!thumbnail) return std::nullopt;
    const std::size_t shorter = std::min(thumbnail->width(), thumbnail->height());
    const std::size_t longer = std::max(thumbnail->width(), thumbnail->height());
    if (longer < Extractor::smallestLongerSide || shorter < Extractor::smallestShorterSide)
        return std::nullopt;

    std::string text = Extractor::recognizeText(*thumbnail, recognizer);
    checkCancellation();
    Extraction extraction;
    if (characterCount(text) >= Extractor::shortestRecognizedText)
        extraction.texts.push_back(
            {Locator::whole(), std::string(characterPrefix(text, Extractor::longestImageText))});
    extraction.images.push_back({Locator::whole(), thumbnail, std::move(text)});
    return extraction;
}

// The media box's scale that gives a longer side of pictureSize; absent when the box has a side that is not
// a positive finite number (such a page is not drawn).
std::optional<double> renderingScale(const PdfBox& box) {
    if (!std::isfinite(box.width) || !std::isfinite(box.height) || !(box.width > 0) || !(box.height > 0))
        return std::nullopt;
    return double(Extractor::pictureSize) / std::max(box.width, box.height);
}

}  // namespace

std::optional<Extraction> Extractor::extractPictureFile(const Item& item, const files::FileSystem& files,
                                                        const TextRecognizer& recognizer) {
    const URL url = URL::fileURL(item.path);
    if (item.kind == ItemKind::pdf) return extractPDF(url, item, files, recognizer);
    return extractImage(url, files, recognizer);
}

Picture Extractor::loadImage(const URL& url, std::size_t maxPixels, const files::FileSystem& files) {
    if (maxPixels == 0) return nullptr;
    const std::optional<std::string> bytes = readPictureFile(url, ItemKind::image, files);
    if (!bytes) return nullptr;
    DecodeOptions options;
    options.applyOrientation = true;
    options.maxPixelSize = static_cast<std::int64_t>(std::min<std::size_t>(maxPixels, INT64_MAX));
    try {
        return decodeImage(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()),
                           options);
    } catch (const ImageError&) {
        return nullptr;
    }
}

std::string Extractor::recognizeText(const BitmapImage& picture, const TextRecognizer& recognizer) {
    return recognizer.recognize(picture, JobContext::current().stopToken);
}

std::optional<Extraction> Extractor::extractPDF(const URL& url, const Item& item,
                                                const files::FileSystem& files,
                                                const TextRecognizer& recognizer) {
    std::optional<std::string> bytes = readPictureFile(url, ItemKind::pdf, files);
    if (!bytes) return std::nullopt;
    const std::optional<PdfDocument> document = PdfDocument::fromBytes(std::move(*bytes));
    if (!document || document->isLocked()) return std::nullopt;

    Extraction extraction;
    const int pages = std::min(document->pageCount(), pdfPages);
    for (int index = 0; index < pages; ++index) {
        checkCancellation();
        const std::optional<PdfPage> page = document->page(index);
        if (!page) continue;
        const Locator locator = Locator::page(index + 1);
        const std::string text = page->text();
        const std::string_view trimmedText = trimmed(text, CharacterClass::whitespacesAndNewlines);

        if (characterCount(trimmedText) >= pageTextCharacters) {
            for (std::string& chunk : chunks(trimmedText, chunkCharacters, chunksPerPage))
                extraction.texts.push_back({locator, std::move(chunk)});
            continue;
        }
        // A scanned or nearly empty page: its picture and the text recognised in it.
        const std::optional<double> scale = renderingScale(page->mediaBox());
        if (!scale) continue;
        const Picture picture = page->render(*scale);
        if (!picture) continue;
        std::string recognized = recognizeText(*picture, recognizer);
        checkCancellation();
        const bool isTextEntry = characterCount(recognized) >= shortestRecognizedText;
        if (isTextEntry) extraction.texts.push_back({locator, recognized});
        extraction.images.push_back(
            {locator, picture, recognized.empty() ? std::string(trimmedText) : std::move(recognized)});
    }
    if (extraction.isEmpty()) return fallbackExtraction(item);
    return extraction;
}

}  // namespace nimbret
