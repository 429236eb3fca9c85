#pragma once

// Reading PDF files: open a document, see whether it is locked, count its pages, and take each page's text,
// media box and rendered picture.
//
//     std::optional<PdfDocument> document = PdfDocument::fromBytes(bytes);   // absent: no PDF we can read
//     if (document && !document->isLocked())
//         if (std::optional<PdfPage> page = document->page(0)) use(page->text());
//
// Failures are values: an absent document or page, a null picture. The library's own diagnostics (syntax
// errors of a damaged file and the like) go to the "documents" log at debug level, never to standard error.
// A document and its pages serve one thread at a time; separate documents may be used on separate threads at
// once. Nothing here can be interrupted: a caller that must stop early checks between pages.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/documents/BitmapImage.h"

namespace poppler {
class document;
class page;
}  // namespace poppler

namespace nimbret {

// A page box in points (1/72 inch), as the file states it: unrotated, with the origin at its lower left.
struct PdfBox {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
};

// One page of a PdfDocument; it keeps its document alive.
class PdfPage {
  public:
    // The page's text in reading order, lines ended by "\n" and blocks of text by one more; the empty text
    // when it has none.
    std::string text() const;

    // The page's media box: the whole sheet the page is laid out on.
    PdfBox mediaBox() const;

    // The page drawn on white at `scale` pixels per point, turned as the page says it is shown. What is drawn
    // is the page's visible area (its crop box), which lies within the media box, so a scale of L / (the
    // media box's longer side) gives a picture whose longer side is at most L. Opaque. Null when `scale` is
    // not a positive finite number, when the picture would have a side under 1 pixel or would exceed the
    // default ImageLimits, or when the page cannot be drawn.
    Picture render(double scale) const;

  private:
    friend class PdfDocument;
    PdfPage(std::shared_ptr<const poppler::document> document, std::shared_ptr<const poppler::page> page);

    std::shared_ptr<const poppler::document> document_;
    std::shared_ptr<const poppler::page> page_;
};

class PdfDocument {
  public:
    // The document whose file holds `bytes`, or absent when they are not a PDF that the library can make
    // sense of. A locked document opens (see isLocked) but shows nothing of its content. The document and
    // its pages keep the bytes for as long as they live, and never read a file: what a caller opened and
    // checked is what is read.
    static std::optional<PdfDocument> fromBytes(std::string bytes);

    // Whether the document is encrypted with a password that it does not open with (an empty user password
    // opens the rest).
    bool isLocked() const;

    // The number of pages; 0 for a locked document.
    int pageCount() const;

    // The page with index `index` (from 0), or absent when the index is out of range, the document is locked
    // or the page cannot be fetched.
    std::optional<PdfPage> page(int index) const;

  private:
    explicit PdfDocument(std::shared_ptr<const poppler::document> document);

    std::shared_ptr<const poppler::document> document_;
};

}  // namespace nimbret
