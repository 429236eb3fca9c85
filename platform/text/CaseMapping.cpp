#include "platform/text/CaseMapping.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_set>

#include "platform/text/Normalization.h"
#include "platform/text/Regex.h"
#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

enum class Mapping { lower, upper, fold };

std::string asciiMapped(std::string_view text, Mapping mapping) {
    std::string out(text);
    for (char& c : out) {
        if (mapping == Mapping::upper) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        } else if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return out;
}

// ICU's mapping of `text`.
std::string icuMapped(std::string_view text, Mapping mapping) {
    // ICU wants well-formed input; repairing first keeps the U+FFFD reading of every other text function.
    const std::string valid = utf8::repaired(text);
    std::string out;
    out.reserve(valid.size());
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
    const icu::StringPiece piece(valid.data(), static_cast<int32_t>(valid.size()));
    UErrorCode status = U_ZERO_ERROR;
    switch (mapping) {
        case Mapping::lower:
            icu::CaseMap::utf8ToLower("", 0, piece, sink, nullptr, status);
            break;
        case Mapping::upper:
            icu::CaseMap::utf8ToUpper("", 0, piece, sink, nullptr, status);
            break;
        case Mapping::fold:
            icu::CaseMap::utf8Fold(U_FOLD_CASE_DEFAULT, piece, sink, nullptr, status);
            break;
    }
    // ICU fails only on resource exhaustion; the text then stays as it is rather than being lost.
    return U_SUCCESS(status) ? out : valid;
}

std::string mapped(std::string_view text, Mapping mapping) {
    if (isASCII(text)) return asciiMapped(text, mapping);
    // Without a language, only the capital sigma maps by its neighbours (to a final sigma or not); every
    // other scalar maps alone. So the ASCII runs between other scalars need no ICU, and ill-formed bytes,
    // which an ASCII byte always ends, are repaired alike run by run.
    constexpr std::string_view capitalSigma = "\u03A3";
    if (text.find(capitalSigma) != std::string_view::npos) return icuMapped(text, mapping);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const bool ascii = static_cast<unsigned char>(text[at]) < 0x80;
        std::size_t end = at + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) < 0x80) == ascii) ++end;
        const std::string_view run = text.substr(at, end - at);
        out += ascii ? asciiMapped(run, mapping) : icuMapped(run, mapping);
        at = end;
    }
    return out;
}

// The scalars above ASCII whose full case folding holds an ASCII character ("ß" folds to "ss"): the only
// ones that can take part in a case-insensitive match of an ASCII term. Every other scalar folds to itself
// or to scalars above ASCII.
const std::unordered_set<char32_t>& foldingToASCII() {
    static const std::unordered_set<char32_t> scalars = [] {
        std::unordered_set<char32_t> out;
        for (UChar32 c = 0x80; c <= 0x10FFFF; ++c) {
            if (!u_hasBinaryProperty(c, UCHAR_CHANGES_WHEN_CASEFOLDED)) continue;
            std::string scalar;
            utf8::append(scalar, static_cast<char32_t>(c));
            const std::string folded = mapped(scalar, Mapping::fold);
            if (std::any_of(folded.begin(), folded.end(),
                            [](char b) { return static_cast<unsigned char>(b) < 0x80; }))
                out.insert(static_cast<char32_t>(c));
        }
        return out;
    }();
    return scalars;
}

bool holdsFoldingToASCII(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        if (static_cast<unsigned char>(text[at]) < 0x80) {
            ++at;
            continue;
        }
        const utf8::Scalar scalar = utf8::decode(text, at);
        if (scalar.valid && foldingToASCII().contains(scalar.value)) return true;
        at += scalar.length;
    }
    return false;
}

}  // namespace

std::string lowercased(std::string_view text) {
    return mapped(text, Mapping::lower);
}

std::string uppercased(std::string_view text) {
    return mapped(text, Mapping::upper);
}

std::string caseFolded(std::string_view text) {
    return mapped(text, Mapping::fold);
}

std::weak_ordering caseInsensitiveCompare(std::string_view a, std::string_view b) {
    const std::string foldedA = nfcNormalized(caseFolded(a));
    const std::string foldedB = nfcNormalized(caseFolded(b));
    // UTF-8 byte order is code point order.
    const int order = std::string_view(foldedA).compare(foldedB);
    if (order < 0) return std::weak_ordering::less;
    if (order > 0) return std::weak_ordering::greater;
    return std::weak_ordering::equivalent;
}

bool caseInsensitiveEqual(std::string_view a, std::string_view b) {
    return caseInsensitiveCompare(a, b) == 0;
}

std::optional<std::size_t> findIgnoringCase(std::string_view text, std::string_view term) {
    if (term.empty()) return std::nullopt;
    if (isASCII(term) && !holdsFoldingToASCII(text)) {
        // Bytes above ASCII (of scalars that fold to themselves or beyond ASCII) never match a term byte, so
        // lowering the ASCII letters of both is the whole folding.
        const std::size_t found = asciiMapped(text, Mapping::lower).find(asciiMapped(term, Mapping::lower));
        if (found == std::string::npos) return std::nullopt;
        return found;
    }
    const Regex pattern(Regex::escaped(term), RegexOptions{.caseInsensitive = true});
    const auto match = pattern.firstMatch(text);
    if (!match) return std::nullopt;
    return match->range.begin;
}

}  // namespace nimbret
