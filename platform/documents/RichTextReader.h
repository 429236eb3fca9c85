#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nimbret::documents {

// The plain text of a rich-text (RTF) document, as UTF-8: the characters of its body with "\n" for every
// paragraph, line, row, section and page break and "\t" for every tab and table cell.
//   - "\uN" gives the UTF-16 unit N (negative values count from 65536; surrogate pairs join) and skips the
//     "\ucN" fallback characters after it (1 unless set; a "\'hh", a control word or a character each counts
//     one, a brace ends the skipping);
//   - "\'hh" and 8-bit bytes are read in the document's code page ("\ansicpg", "\mac", "\pc", "\pca";
//     Windows-1252 unless set), runs of them together, so double-byte code pages read too;
//   - destinations that hold no body text (fonts, colours, style sheets, information, pictures, objects,
//     headers and footers, list and revision tables, field instructions) and every "\*" group are skipped;
//     "\bin N" skips its N bytes;
//   - a shape in body text gives the text of its text groups ("\shptxt": a text box's or a frame's text)
//     from its instructions ("\*\shpinst", otherwise skipped), once: the copy in its result for readers
//     without shapes ("\shprslt") is skipped.
// Absent when the bytes do not begin with "{\rtf" or the groups are unbalanced (a "}" without its "{", or
// the text ending inside a group). What follows the closing of the outer group is ignored. Linear in the
// input; safe for concurrent use.
std::optional<std::string> readRichText(std::string_view bytes);

}  // namespace nimbret::documents
