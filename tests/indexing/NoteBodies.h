#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A tiny protocol-buffer and gzip encoder for note bodies of the Notes store.
namespace nimbret::testsupport {

using Bytes = std::vector<std::uint8_t>;

Bytes bytesOf(std::string_view text);
Bytes concatenated(std::initializer_list<Bytes> parts);

// Base-128 varint.
Bytes varint(std::uint64_t value);
// A field key: field number and wire type.
Bytes fieldKey(std::uint64_t field, unsigned wireType);
// A length-delimited field (wire type 2).
Bytes lengthDelimited(std::uint64_t field, const Bytes& value);
// A varint field (wire type 0).
Bytes varintField(std::uint64_t field, std::uint64_t value);

// A bare note message whose field path 2, 3, 2 holds `text`, with a few other fields around it as the
// store writes them.
Bytes noteMessage(std::string_view text);

// The optional header fields of a gzip member.
struct GzipHeader {
    Bytes extra{};           // FEXTRA when not empty
    std::string name{};      // FNAME when not empty
    std::string comment{};   // FCOMMENT when not empty
    bool headerCRC = false;  // FHCRC
};

// Raw DEFLATE of `content`.
Bytes deflated(const Bytes& content);
// A gzip member of `content`, with the trailer's CRC-32 and size.
Bytes gzipMember(const Bytes& content, const GzipHeader& header = {});

}  // namespace nimbret::testsupport
