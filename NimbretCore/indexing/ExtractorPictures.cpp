// The picture branches of the extractor: image files as bounded thumbnails with their recognised text, and
// PDF files as page texts or, for pages with almost no text of their own, rendered pages with theirs.

#include <algorithm>
#include <cmath>

#include "NimbretCore/indexing/Extractor.h"
#include "platform/concurrency/JobContext.h"
#include "platform/documents/ImageDecoding.h"
#include "platform/documents/PdfDocument.h"
#include "platform/files/FileError.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

// Whether the file of `url` is a regular file reached without following a link at its last component, so
// that nothing outside the scanned folders is read through one.
bool isPlainFile(const URL& url, const files::FileSystem& files) {
    if (!url.isFileURL()) return false;
    try {
        return files.linkStatus(url.path()).isRegular();
    } catch (const files::FileError&) {
        return false;
    }
}

std::optional<Extraction> extractImage(const URL& url, const TextRecognizer& recognizer) {
    const Picture thumbnail = Extractor::loadImage(url, Extractor::pictureSize);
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
    if (!isPlainFile(url, files)) return std::nullopt;
    if (item.kind == ItemKind::pdf) return extractPDF(url, item, recognizer);
    return extractImage(url, recognizer);
}

Picture Extractor::loadImage(const URL& url, std::size_t maxPixels) {
    if (!url.isFileURL() || maxPixels == 0) return nullptr;
    DecodeOptions options;
    options.applyOrientation = true;
    options.maxPixelSize = static_cast<std::int64_t>(std::min<std::size_t>(maxPixels, INT64_MAX));
    try {
        return decodeImage(url.path(), options);
    } catch (const ImageError&) {
        return nullptr;
    }
}

std::string Extractor::recognizeText(const BitmapImage& picture, const TextRecognizer& recognizer) {
    return recognizer.recognize(picture, JobContext::current().stopToken);
}

std::optional<Extraction> Extractor::extractPDF(const URL& url, const Item& item,
                                                const TextRecognizer& recognizer) {
    if (!url.isFileURL()) return std::nullopt;
    const std::optional<PdfDocument> document = PdfDocument::open(url.path());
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
