#include "platform/text/CaseMapping.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/stringoptions.h>

#include <algorithm>

#include "platform/text/Normalization.h"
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

std::string mapped(std::string_view text, Mapping mapping) {
    if (isASCII(text)) return asciiMapped(text, mapping);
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

}  // namespace nimbret
