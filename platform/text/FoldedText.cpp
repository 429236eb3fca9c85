/*
 * Searches text in a folded copy and maps each hit back to bytes of the original. The constructor
 * folds one character at a time through appendFolded, recording a boundary pair before each and
 * one more at the end. find() folds the term by the same route, searches the folded bytes and
 * translates offsets through the pairs. Text and term must share appendFolded, or letters meant to
 * be equal would give different bytes.
 */
#include "platform/text/FoldedText.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "platform/text/Characters.h"
#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

void appendFolded(std::string& out, std::string_view text) {
    // A lone ASCII byte carries no mark and folds by plain arithmetic, so it needs no ICU: 'Q'
    // becomes 'q' and '7' stays.
    if (text.size() == 1 && static_cast<unsigned char>(text[0]) < 0x80) {
        const char c = text[0];
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        return;
    }
    const std::string valid = utf8::repaired(text);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString decomposed = icu::UnicodeString::fromUTF8(valid);
    if (U_SUCCESS(status)) decomposed = nfd->normalize(decomposed, status);
    // If ICU fails, start again from the undecomposed text: case is still folded, but a
    // precomposed "é" keeps its accent.
    if (U_FAILURE(status)) decomposed = icu::UnicodeString::fromUTF8(valid);
    icu::UnicodeString bare;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) bare.append(c);
        i += U16_LENGTH(c);
    }
    bare.foldCase(U_FOLD_CASE_DEFAULT);
    bare.toUTF8String(out);
}

}  // namespace

std::string foldedForSearch(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    forEachCharacter(text, [&](std::string_view character) { appendFolded(out, character); });
    return out;
}

FoldedText::FoldedText(std::string_view text) {
    folded_.reserve(text.size());
    boundaries_.reserve(text.size() + 1);
    forEachCharacter(text, [&](std::string_view character) {
        // Recorded before folding, so the pair gives this character's start on both sides: "Éa"
        // yields (0,0), (1,2) and, after the loop, (2,3).
        boundaries_.emplace_back(folded_.size(), static_cast<std::size_t>(character.data() - text.data()));
        appendFolded(folded_, character);
    });
    boundaries_.emplace_back(folded_.size(), text.size());
}

std::vector<TextRange> FoldedText::find(std::string_view term) const {
    std::vector<TextRange> hits;
    const std::string needle = foldedForSearch(term);
    if (needle.empty()) return hits;
    const auto byFolded = [](const std::pair<std::size_t, std::size_t>& boundary, std::size_t offset) {
        return boundary.first < offset;
    };
    for (std::size_t from = 0; from + needle.size() <= folded_.size();) {
        const std::size_t at = folded_.find(needle, from);
        if (at == std::string::npos) break;
        const std::size_t end = at + needle.size();
        // Only hits that begin and end on character boundaries count: "ss" of a folded "ß" is no "s".
        auto first = std::lower_bound(boundaries_.begin(), boundaries_.end(), at, byFolded);
        auto last = std::lower_bound(boundaries_.begin(), boundaries_.end(), end, byFolded);
        if (first == boundaries_.end() || first->first != at || last == boundaries_.end() ||
            last->first != end) {
            // Advance by one byte, not by the needle, because a good hit may overlap the refused
            // one: in "ßs", folded to "sss", the term "s" is refused at 0 and 1 and accepted at 2.
            from = at + 1;
            continue;
        }
        // Characters that fold to nothing (a lone mark) at the end belong to the hit.
        while (std::next(last) != boundaries_.end() && std::next(last)->first == end) ++last;
        hits.push_back(TextRange{first->second, last->second});
        from = end;
    }
    return hits;
}

}  // namespace nimbret
