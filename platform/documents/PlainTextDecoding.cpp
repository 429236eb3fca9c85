/*
 * Turns bytes of known or unknown encoding into UTF-8, refusing input that does not convert
 * completely. The strict reading checks the bytes scalar by scalar and returns them as they are.
 * The detecting one picks a converter name, from a byte-order mark or else from ICU's ranked
 * guesses, and leaves the conversion to decodeInEncoding, whose failure also serves as the test
 * that rejects a guess.
 */
#include "platform/documents/PlainTextDecoding.h"

#include <unicode/ucnv.h>
#include <unicode/ucsdet.h>
#include <unicode/unistr.h>

#include <climits>
#include <memory>

#include "platform/text/UTF8.h"

namespace nimbret::documents {

namespace {

constexpr std::string_view utf8ByteOrderMark = "\xEF\xBB\xBF";

std::string withoutByteOrderMark(std::string text) {
    if (text.starts_with(utf8ByteOrderMark)) text.erase(0, utf8ByteOrderMark.size());
    return text;
}

// Compares as unsigned because a plain char may be signed, and 0xFF would then read as -1 and
// never match. The list form also allows zero bytes in a prefix.
bool startsWith(std::string_view bytes, std::initializer_list<unsigned char> prefix) {
    if (bytes.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (unsigned char byte : prefix)
        if (static_cast<unsigned char>(bytes[i++]) != byte) return false;
    return true;
}

// The converter name for the byte-order mark that `bytes` start with, if any. UTF-32's little-endian mark
// begins with UTF-16's, so it is tried first. The "UTF-16" and "UTF-32" converters take the mark away
// themselves; the "UTF-8" converter keeps it, so its mark is cut off before converting.
const char* encodingOfByteOrderMark(std::string_view bytes) {
    if (startsWith(bytes, {0xFF, 0xFE, 0x00, 0x00}) || startsWith(bytes, {0x00, 0x00, 0xFE, 0xFF}))
        return "UTF-32";
    if (startsWith(bytes, {0xFF, 0xFE}) || startsWith(bytes, {0xFE, 0xFF})) return "UTF-16";
    if (bytes.starts_with(utf8ByteOrderMark)) return "UTF-8";
    return nullptr;
}

struct DetectorCloser {
    void operator()(UCharsetDetector* detector) const { ucsdet_close(detector); }
};
struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

}  // namespace

std::optional<std::string> decodeStrictUTF8(std::string_view bytes) {
    for (std::size_t offset = 0; offset < bytes.size();) {
        const utf8::Scalar scalar = utf8::decode(bytes, offset);
        if (!scalar.valid) return std::nullopt;
        offset += scalar.length;
    }
    // Only one leading mark is removed; a later one is an ordinary character and stays.
    return withoutByteOrderMark(std::string(bytes));
}

std::optional<std::string> decodeInEncoding(std::string_view bytes, const char* name) {
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(name, &status));
    if (U_FAILURE(status) || !converter) return std::nullopt;
    // Stop at the first byte sequence without a character instead of substituting one.
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
    if (U_FAILURE(status)) return std::nullopt;
    // With the stop callback set, an unconvertible sequence shows up as a failed status, so `text`
    // must not be used before the check.
    icu::UnicodeString text(bytes.data(), static_cast<int32_t>(bytes.size()), converter.get(), status);
    if (U_FAILURE(status) || text.isBogus()) return std::nullopt;
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<std::string> decodeDetectingEncoding(std::string_view bytes) {
    if (bytes.empty()) return std::string();
    // A mark is decisive: if the bytes do not convert in the encoding it names, the result is
    // absent and detection is not tried.
    if (const char* marked = encodingOfByteOrderMark(bytes)) {
        if (bytes.starts_with(utf8ByteOrderMark)) bytes.remove_prefix(utf8ByteOrderMark.size());
        return decodeInEncoding(bytes, marked);
    }
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;

    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCharsetDetector, DetectorCloser> detector(ucsdet_open(&status));
    if (U_FAILURE(status) || !detector) return std::nullopt;
    // The detector refers to the bytes without copying them, so they must stay in place until it
    // is closed.
    ucsdet_setText(detector.get(), bytes.data(), static_cast<int32_t>(bytes.size()), &status);
    int32_t count = 0;
    // The matches come best first and belong to the detector, so they are not freed here and must
    // not outlive it.
    const UCharsetMatch** matches = ucsdet_detectAll(detector.get(), &count, &status);
    if (U_FAILURE(status) || !matches) return std::nullopt;
    for (int32_t i = 0; i < count; ++i) {
        UErrorCode nameStatus = U_ZERO_ERROR;
        const char* name = ucsdet_getName(matches[i], &nameStatus);
        if (U_FAILURE(nameStatus) || !name) continue;
        // A guess rests on statistics and may be wrong: if the top candidate meets a byte sequence
        // it cannot convert, the next one is tried.
        if (auto text = decodeInEncoding(bytes, name)) return text;
    }
    return std::nullopt;
}

}  // namespace nimbret::documents
