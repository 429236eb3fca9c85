#pragma once

// Literal search that ignores case and diacritics, with no locale: "Café" is found in "the CAFE", "cafe" in
// "Café". Safe for concurrent use: a FoldedText is immutable once made.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/TextRange.h"

namespace nimbret {

// `text` folded for comparison: decomposed (NFD), non-spacing marks removed, then case folded (Unicode's
// default full folding). Ill-formed UTF-8 reads as repaired (UTF8.h).
std::string foldedForSearch(std::string_view text);

// A text prepared once for many searches.
class FoldedText {
  public:
    // Folds `text` character by character (extended grapheme clusters). The text must outlive this object
    // only as long as the caller uses the ranges on it.
    explicit FoldedText(std::string_view text);

    // The ranges of the text where `term` occurs, ignoring case and diacritics, in text order. A hit covers
    // whole characters of the text; searching goes on after the end of each hit, so hits never overlap. An
    // empty term (or one that folds to nothing) occurs nowhere.
    std::vector<TextRange> find(std::string_view term) const;

  private:
    std::string folded_;
    // Each character boundary as (offset in folded_, offset in the text), in order, both ends included.
    std::vector<std::pair<std::size_t, std::size_t>> boundaries_;
};

}  // namespace nimbret
