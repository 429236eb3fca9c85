#pragma once

// The plain text of word-processor documents in zip containers, as UTF-8: one "\n" after every paragraph
// (and heading), "\t" for every tab, "\n" for every line break. Absent when the container or its XML part
// cannot be read (not a zip, truncated, no such part, a part that inflates past largestPart, XML that is not
// well-formed) or the text would be longer than largestPart. The XML is parsed without loading any DTD or
// external entity and without network access. Safe for concurrent use.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbret::documents {

// The largest XML part read from a document, and the longest text taken from one: 64 MiB.
inline constexpr std::size_t largestPart = 64u << 20;

// An Office Open XML text document ("docx"): the runs of "word/document.xml". Deleted text, field codes and
// the fallback copies of alternate content (which repeat text boxes) are left out.
std::optional<std::string> readWordDocument(std::string_view bytes);

// An OpenDocument text ("odt"): the paragraphs and headings of "content.xml". White space inside them reads
// as the format says (each run one space; "text:s" stands for its count of spaces, at most 1024); annotations
// and tracked deletions are left out.
std::optional<std::string> readOpenDocumentText(std::string_view bytes);

}  // namespace nimbret::documents
