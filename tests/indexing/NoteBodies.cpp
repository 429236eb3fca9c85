/*
 * Encodes note bodies from the bottom up for the tests. Varints and field keys combine into whole
 * fields, `noteMessage` nests those fields into a note, and `gzipMember` wraps any content in a
 * gzip header, a raw DEFLATE stream from `deflated` and a trailer. The functions share no state;
 * each returns a fresh buffer.
 */
#include "indexing/NoteBodies.h"

#include <zlib.h>

#include <stdexcept>

namespace nimbret::testsupport {

Bytes bytesOf(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes concatenated(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes varint(std::uint64_t value) {
    Bytes out;
    // Groups of seven bits go out lowest first, with the top bit set on all but the last byte. 300
    // gives 0xAC, then 300 >> 7 = 2 gives 0x02; zero still yields one byte.
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
    return out;
}

Bytes fieldKey(std::uint64_t field, unsigned wireType) {
    return varint(field << 3 | wireType);
}

Bytes lengthDelimited(std::uint64_t field, const Bytes& value) {
    return concatenated({fieldKey(field, 2), varint(value.size()), value});
}

Bytes varintField(std::uint64_t field, std::uint64_t value) {
    return concatenated({fieldKey(field, 0), varint(value)});
}

Bytes noteMessage(std::string_view text) {
    const Bytes string =
        concatenated({varintField(1, 0), lengthDelimited(2, bytesOf(text)), varintField(3, 7)});
    const Bytes note = concatenated({varintField(1, 1), varintField(2, 0), lengthDelimited(3, string)});
    return concatenated({varintField(1, 0), lengthDelimited(2, note)});
}

Bytes deflated(const Bytes& content) {
    z_stream stream{};
    // Negative window bits select a raw stream without zlib's own wrapper, because `gzipMember`
    // adds the gzip framing itself.
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("deflateInit2 failed");
    }
    // Sized for the worst case, so the single `Z_FINISH` call below can complete.
    Bytes out(deflateBound(&stream, content.size()));
    stream.next_in = const_cast<Bytef*>(content.data());
    stream.avail_in = static_cast<uInt>(content.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    const int status = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    // Checked only after `deflateEnd`, so the stream's memory is released on failure too.
    if (status != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

Bytes gzipMember(const Bytes& content, const GzipHeader& header) {
    // The bits must agree with the sections appended below, since a reader locates the compressed
    // data from them.
    std::uint8_t flags = 0;
    if (!header.extra.empty()) flags |= 0x04;
    if (!header.name.empty()) flags |= 0x08;
    if (!header.comment.empty()) flags |= 0x10;
    if (header.headerCRC) flags |= 0x02;
    Bytes out{0x1F, 0x8B, 0x08, flags, 0, 0, 0, 0, 0, 3};
    if (!header.extra.empty()) {
        out.push_back(static_cast<std::uint8_t>(header.extra.size()));
        out.push_back(static_cast<std::uint8_t>(header.extra.size() >> 8));
        out.insert(out.end(), header.extra.begin(), header.extra.end());
    }
    for (const std::string* field : {&header.name, &header.comment}) {
        if (field->empty()) continue;
        out.insert(out.end(), field->begin(), field->end());
        out.push_back(0);
    }
    if (header.headerCRC) {
        // Covers every header byte written so far, so it has to follow the name and comment. Only
        // the low 16 bits are stored.
        const uLong crc = crc32(0, out.data(), static_cast<uInt>(out.size()));
        out.push_back(static_cast<std::uint8_t>(crc));
        out.push_back(static_cast<std::uint8_t>(crc >> 8));
    }
    const Bytes body = deflated(content);
    out.insert(out.end(), body.begin(), body.end());
    const uLong crc = crc32(0, content.data(), static_cast<uInt>(content.size()));
    // The trailer holds the checksum and then the length of the uncompressed content, each as four
    // bytes, low byte first.
    for (const std::uint64_t value :
         {static_cast<std::uint64_t>(crc), static_cast<std::uint64_t>(content.size())}) {
        for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    return out;
}

}  // namespace nimbret::testsupport
