#pragma once

// The extractor: one indexed item in, the material to embed out.
//
//     std::optional<Extraction> got = Extractor::extract(item);   // absent: nothing to embed
//     for (const Extraction::Text& piece : got->texts) embed(piece.locator, piece.text);
//
// Stateless: every member is a static function of its inputs, safe to call from any thread at once. It reads
// files through the file-system seam (files::system() unless a test hands in another) and never writes.
// Lengths and counts of text are in characters (extended grapheme clusters, platform/text/Characters.h).
// Pictures are read by a TextRecognizer (TextRecognizer::system() unless a test hands in another).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/indexing/Extraction.h"
#include "NimbretCore/records/Item.h"
#include "platform/documents/TextRecognizer.h"
#include "platform/files/FileSystem.h"
#include "platform/foundation/URL.h"

namespace nimbret {

class Extractor {
  public:
    // The largest chunk, in characters.
    static constexpr std::size_t chunkCharacters = 1600;
    // The most chunks taken from one document or note.
    static constexpr std::size_t maxChunks = 12;

    // The longest side, in pixels, of an image's thumbnail and of a rendered PDF page.
    static constexpr std::size_t pictureSize = 1024;
    // An image whose thumbnail has a longer side under this many pixels is not indexed...
    static constexpr std::size_t smallestLongerSide = 240;
    // ...nor one whose shorter side is under this many.
    static constexpr std::size_t smallestShorterSide = 120;
    // Recognised text this long or longer, in characters, becomes a text of its own besides its picture.
    static constexpr std::size_t shortestRecognizedText = 80;
    // The most characters of an image's recognised text taken as a text.
    static constexpr std::size_t longestImageText = 3200;
    // The pages read from a PDF: the first ones.
    static constexpr int pdfPages = 24;
    // A PDF page whose trimmed text has fewer characters than this is rendered and recognised instead.
    static constexpr std::size_t pageTextCharacters = 200;
    // The most chunks (of chunkCharacters) taken from one PDF page's text.
    static constexpr std::size_t chunksPerPage = 2;

    // The material of `item`, or absent when it yields nothing to embed (its content cannot be read, or it
    // is a note or a message, whose texts come through extract(noteText, title) and the messages reader).
    // A metadata-only item is never opened: it gets fallbackExtraction whatever its kind. A document is read
    // with readText; when its text fails the prose test (isProse) or gives no chunk, it gets the fallback;
    // otherwise its chunks (chunks(text, chunkCharacters, maxChunks)) with locators chunk(0), chunk(1), ...
    // An image is loaded as a thumbnail (loadImage with pictureSize); one that cannot be loaded, or whose
    // thumbnail is under smallestLongerSide on its longer or under smallestShorterSide on its shorter side,
    // gives absent; otherwise one picture with locator whole and all its recognised text, and, when that text
    // has shortestRecognizedText characters or more, one text with locator whole of its first
    // longestImageText characters. A pdf goes to extractPDF. An image or pdf whose path ends in a symbolic
    // link or is not a regular file gives absent. Each file is opened once, refusing a link at its last
    // component, and what is read, decoded and recognised is what that opening found: a link put in the
    // file's place meanwhile is never followed.
    // Runs on the calling thread, blocking while it reads and recognises. Throws nothing of its own but
    // CancellationError, when the calling job is cancelled during a picture's work (so that a cut-short
    // extraction is never taken for a whole one).
    static std::optional<Extraction> extract(const Item& item,
                                             const files::FileSystem& files = files::system(),
                                             const TextRecognizer& recognizer = TextRecognizer::system());

    // The picture in the file at the file URL `url`: its first image (the first frame of an animation or the
    // first page of a multi-page file), turned upright by its stated orientation and scaled down, aspect
    // kept, so that its longer side is at most `maxPixels`; a JPEG is decoded at reduced scale, so the
    // full-size raster of a large photograph is never held. The file is read once through `files`
    // (readFileWithoutFollowing) and its bytes decoded. Null when the path ends in a symbolic link, is not a
    // regular file, is larger than the image size limit of the file source, cannot be read or decoded, is
    // too large to decode, or when maxPixels is 0. Never throws.
    static Picture loadImage(const URL& url, std::size_t maxPixels,
                             const files::FileSystem& files = files::system());

    // The lines of text recognised in `picture`, joined by "\n"; the empty text when nothing is recognised,
    // when recognition fails and when the calling job is cancelled (which ends a recognition under way).
    static std::string recognizeText(const BitmapImage& picture,
                                     const TextRecognizer& recognizer = TextRecognizer::system());

    // The PDF branch of extract, for the PDF file at the file URL `url`, read once through `files`
    // (readFileWithoutFollowing, at most the PDF size limit of the file source) and opened from its bytes.
    // Absent when the path ends in a symbolic link, is not a regular file or cannot be read, and when its
    // bytes cannot be opened as a PDF or are locked. Of the first pdfPages pages, page index i with locator
    // page(i + 1):
    //   - a page whose text, trimmed, has pageTextCharacters characters or more gives its chunks
    //     (chunkCharacters, chunksPerPage) as texts;
    //   - any other page whose media box has finite, positive sides is rendered with its longer side
    //     pictureSize and recognised: a picture with the recognised text (or, when none is recognised, the
    //     trimmed page text), and, when the recognised text has shortestRecognizedText characters or more, a
    //     text of all of it; a page with no usable box or that cannot be drawn gives nothing.
    // When nothing comes from any page, the fallback extraction. The calling job's cancellation is checked
    // before each page and after each recognition, and throws CancellationError: the library cannot be
    // interrupted within a page.
    static std::optional<Extraction> extractPDF(const URL& url, const Item& item,
                                                const files::FileSystem& files = files::system(),
                                                const TextRecognizer& recognizer = TextRecognizer::system());

    // The extraction of an item that is found by its name and folder alone: one text with locator whole,
    // `item.title` + " in " + the last component of `item.folder()` ("scan.pdf in Taxes" for
    // /Users/a/Documents/Taxes/scan.pdf; "/" stays "/"), and no pictures.
    static Extraction fallbackExtraction(const Item& item);

    // `text` cut into at most `limit` chunks of at most `size` characters that never overlap:
    //   1. "\r\n" becomes "\n", every run of spaces and tabs one space, every run of three or more newlines
    //      two newlines;
    //   2. the text is split into paragraphs at "\n\n"; paragraphs are gathered into a buffer, joined by
    //      "\n\n", while buffer + paragraph + 2 fits in `size`; then the buffer is emitted;
    //   3. a paragraph longer than `size` is cut into pieces of `size` characters, each ending just after its
    //      last ".", "!", "?" or "\n" when that lies more than size / 2 characters into the piece;
    //   4. every emitted text is trimmed of the characters that begin with white space or a newline (with
    //      the marks they carry) and kept only with 3 characters or more; text after the `limit`-th chunk
    //      is dropped.
    // Grapheme clusters are never split. Requires size > 0.
    static std::vector<std::string> chunks(std::string_view text, std::size_t size, std::size_t limit);

    // A note's texts: the chunks of `noteText` (chunkCharacters, maxChunks) with locators chunk(0), ...; with
    // no chunk, one text with locator whole holding `title` alone. Never pictures; no prose test.
    static Extraction extract(std::string_view noteText, std::string_view title);

    // The plain text of the document file at the file URL `url`, chosen by its lower-cased extension:
    // "txt", "md", "markdown" as strict UTF-8, else with the encoding detected (byte-order marks, then
    // statistics); "html", "htm" decoded as UTF-8 (ill-formed bytes as U+FFFD) and scrubbed of markup
    // (scrubbedWebPage); "rtf", "docx" and "odt" through their readers in platform/documents. Absent for any
    // other extension ("doc" has no reader), for a path whose last component is a symbolic link, for anything
    // but a regular file, for a file larger than the file source's size limit for its kind, and for a file
    // that cannot be read or decoded. The file is read in one opening through `files`
    // (readFileWithoutFollowing) and what it read is decoded. Never throws.
    static std::optional<std::string> readText(const URL& url,
                                               const files::FileSystem& files = files::system());

    // The prose test: false when, over the first 4000 characters of `text`, more than 200 characters are not
    // white space and fewer than half of those are letters (digits, punctuation and symbols are not).
    static bool isProse(std::string_view text);

  private:
    // The pdf and image branches of extract.
    static std::optional<Extraction> extractPictureFile(const Item& item, const files::FileSystem& files,
                                                        const TextRecognizer& recognizer);
};

}  // namespace nimbret
