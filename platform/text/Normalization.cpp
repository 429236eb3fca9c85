/*
 * Composes UTF-8 to NFC through ICU and compares texts by that form. ASCII, ill-formed and already
 * composed inputs come back as plain copies, as does the input when ICU fails.
 */
#include "platform/text/Normalization.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/ustring.h>

#include <algorithm>

namespace nimbret {

namespace {

bool isASCII(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Measures only: with no destination buffer, ICU reports an overflow for well-formed text that
// needs room, and a different error for ill-formed bytes. The overflow therefore counts as success
// here.
bool isValidUTF8(std::string_view text) {
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    return status == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(status);
}

}  // namespace

std::string nfcNormalized(std::string_view utf8) {
    if (isASCII(utf8) || !isValidUTF8(utf8)) return std::string(utf8);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status)) return std::string(utf8);
    icu::StringPiece piece(utf8.data(), static_cast<int32_t>(utf8.size()));
    if (nfc->isNormalizedUTF8(piece, status) && U_SUCCESS(status)) return std::string(utf8);
    std::string normalized;
    icu::StringByteSink<std::string> sink(&normalized, static_cast<int32_t>(utf8.size()));
    status = U_ZERO_ERROR;
    nfc->normalizeUTF8(0, piece, sink, nullptr, status);
    return U_SUCCESS(status) ? normalized : std::string(utf8);
}

bool canonicallyEquivalent(std::string_view a, std::string_view b) {
    if (a == b) return true;
    // ASCII is its own NFC form, so two ASCII texts with different bytes cannot be equivalent and
    // need no normalizing.
    if (isASCII(a) && isASCII(b)) return false;
    return nfcNormalized(a) == nfcNormalized(b);
}

}  // namespace nimbret
