#pragma once

// The extractor: one indexed item in, the material to embed out.
//
//     std::optional<Extraction> got = Extractor::extract(item);   // absent: nothing to embed
//     for (const Extraction::Text& piece : got->texts) embed(piece.locator, piece.text);
//
// Stateless: every member is a static function of its inputs, safe to call from any thread at once. It reads
// files through the file-system seam (files::system() unless a test hands in another) and never writes.
// Lengths and counts of text are in characters (extended grapheme clusters, platform/text/Characters.h).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/indexing/Extraction.h"
#include "NimbretCore/store/Item.h"
#include "platform/files/FileSystem.h"
#include "platform/foundation/URL.h"

namespace nimbret {

class Extractor {
  public:
    // The largest chunk, in characters.
    static constexpr std::size_t chunkCharacters = 1600;
    // The most chunks taken from one document or note.
    static constexpr std::size_t maxChunks = 12;

    // The material of `item`, or absent when it yields nothing to embed (its content cannot be read, or it
    // is a note or a message, whose texts come through extract(noteText, title) and the messages reader).
    // A metadata-only item is never opened: it gets fallbackExtraction whatever its kind. A document is read
    // with readText; when its text fails the prose test (isProse) or gives no chunk, it gets the fallback;
    // otherwise its chunks (chunks(text, chunkCharacters, maxChunks)) with locators chunk(0), chunk(1), ...
    // A pdf or image item gives absent: this build has no PDF or picture branch. Runs on the calling thread,
    // blocking while it reads; throws nothing of its own.
    static std::optional<Extraction> extract(const Item& item,
                                             const files::FileSystem& files = files::system());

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
    //   4. every emitted text is trimmed of white space and newlines and kept only with 3 characters or
    //      more; text after the `limit`-th chunk is dropped.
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
    // that cannot be read or decoded. Never throws.
    static std::optional<std::string> readText(const URL& url,
                                               const files::FileSystem& files = files::system());

    // The prose test: false when, over the first 4000 characters of `text`, more than 200 characters are not
    // white space and fewer than half of those are letters (digits, punctuation and symbols are not).
    static bool isProse(std::string_view text);
};

}  // namespace nimbret
