// Plain text files: the strict reading takes exactly the well-formed UTF-8 inputs, unchanged but for a
// leading byte-order mark; the reading that detects the encoding gives valid UTF-8 or nothing, and what it
// gives, written as UTF-16 or UTF-32 behind their marks, reads back as the same text.

#include <cstdint>
#include <string>

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/documents/PlainTextDecoding.h"
#include "platform/text/UTF8.h"

namespace nimbret::fuzz {

namespace {

constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";

// `text` as UTF-16 (code units of `width` 2) or UTF-32 (4), little-endian, behind the byte-order mark.
std::string encodedWide(std::string_view text, int width) {
    std::string out;
    const auto unit = [&out, width](std::uint32_t value) {
        for (int byte = 0; byte < width; ++byte) out.push_back(static_cast<char>(value >> (8 * byte)));
    };
    unit(0xFEFF);
    utf8::forEachScalar(text, [&](char32_t scalar) {
        if (width == 2 && scalar >= 0x10000) {
            unit(0xD800 + ((scalar - 0x10000) >> 10));
            unit(0xDC00 + ((scalar - 0x10000) & 0x3FF));
        } else {
            unit(scalar);
        }
    });
    return out;
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add("utf-8", "caf\xC3\xA9 \xF0\x9F\x98\x80 na\xC3\xAFve\n");
    seeds.add("utf-8-marked", "\xEF\xBB\xBFmarked \xE2\x82\xAC");
    seeds.add("latin-1",
              "Le caf\xE9 est fran\xE7"
              "ais, et l'\xE9t\xE9 se pr\xE9pare \xE0 na\xEEtre.\n");
    seeds.add("utf-16", encodedWide("Caf\xC3\xA9 \xF0\x9F\x98\x80", 2));
    seeds.add("utf-16-big-endian", std::string("\xFE\xFF\0C\0a\0f\0\xE9", 10));
    seeds.add("utf-32", encodedWide("B\xC3\xA9", 4));
    seeds.add("shift-jis", "\x82\xB1\x82\xF1\x82\xC9\x82\xBF\x82\xCD\x90\xA2\x8A\x45");
    seeds.add("ill-formed", "\xC0\xAF \xED\xA0\x80 end \xE2\x82");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto strict = documents::decodeStrictUTF8(bytes);
    const bool wellFormed = utf8::repaired(bytes) == bytes;
    NIMBRET_PROMISE(strict.has_value() == wellFormed);
    if (strict)
        NIMBRET_PROMISE(*strict == (bytes.starts_with(fuzz::byteOrderMark) ? bytes.substr(3) : bytes));

    const auto detected = documents::decodeDetectingEncoding(bytes);
    if (!detected) return 0;
    NIMBRET_PROMISE(utf8::repaired(*detected) == *detected);
    // UTF-16's mark followed by U+0000 reads as UTF-32's mark.
    if (!detected->starts_with('\0'))
        NIMBRET_PROMISE(documents::decodeDetectingEncoding(fuzz::encodedWide(*detected, 2)) == detected);
    NIMBRET_PROMISE(documents::decodeDetectingEncoding(fuzz::encodedWide(*detected, 4)) == detected);
    return 0;
}
