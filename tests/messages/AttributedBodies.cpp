/*
 * Builds message bodies for the decoding tests: fixed bytes, the length in a chosen form, the
 * text, then fixed trailing bytes. The one-argument overload passes form 0, which picks the
 * shortest length form.
 */
#include "AttributedBodies.h"

#include <string>

namespace nimbret::testsupport {

namespace {

void append(std::vector<std::uint8_t>& out, std::string_view bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::vector<std::uint8_t> attributedBody(std::string_view text, std::uint8_t lengthForm) {
    using namespace std::string_view_literals;
    std::vector<std::uint8_t> body;
    // The sv suffix keeps the zero bytes inside these literals; converting from a plain char
    // pointer would stop at the first one.
    append(body, "\x04\x0bstreamtyped\x81\xe8\x03\x84\x01@\x84\x84\x84\x12NSAttributedString\x00\x84\x84"sv);
    append(body, "\x08NSObject\x00\x85\x92\x84\x84\x84\x08NSString\x01\x94\x84\x01+"sv);
    const auto length = static_cast<std::uint32_t>(text.size());
    if (lengthForm == 0 && length < 0x80) {
        body.push_back(static_cast<std::uint8_t>(length));
    } else if (lengthForm == 0x81 || (lengthForm == 0 && length <= 0xFFFF)) {
        body.push_back(0x81);
        // Low byte first: 300 (0x012C) is written as 2C 01.
        body.push_back(static_cast<std::uint8_t>(length));
        body.push_back(static_cast<std::uint8_t>(length >> 8));
    } else {
        // Reached for form 0x82, and for form 0 when the text is over 65535 bytes.
        body.push_back(0x82);
        for (int shift = 0; shift < 32; shift += 8)
            body.push_back(static_cast<std::uint8_t>(length >> shift));
    }
    append(body, text);
    append(body, "\x86\x84\x02iI\x01\x01\x92\x84\x84\x84\x0cNSDictionary\x00\x94\x84\x01i\x01\x92\x86\x86"sv);
    return body;
}

std::vector<std::uint8_t> attributedBody(std::string_view text) {
    return attributedBody(text, 0);
}

}  // namespace nimbret::testsupport
