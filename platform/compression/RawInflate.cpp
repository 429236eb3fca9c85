#include "platform/compression/RawInflate.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace nimbret::compression {

std::optional<std::vector<std::uint8_t>> inflateRaw(std::span<const std::uint8_t> deflated,
                                                    std::size_t limit) {
    z_stream stream{};
    // Negative window bits: a bare DEFLATE stream with the largest window.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK) return std::nullopt;
    constexpr std::size_t pieceLimit = std::numeric_limits<uInt>::max();
    std::vector<std::uint8_t> out;
    std::uint8_t buffer[1 << 16];
    std::size_t consumed = 0;
    // Ends at the stream's end, at damage, or with Z_BUF_ERROR when the input runs out before the end.
    int status = Z_OK;
    while (status == Z_OK) {
        if (stream.avail_in == 0 && consumed < deflated.size()) {
            const std::size_t piece = std::min(deflated.size() - consumed, pieceLimit);
            stream.next_in = const_cast<Bytef*>(deflated.data() + consumed);
            stream.avail_in = static_cast<uInt>(piece);
            consumed += piece;
        }
        stream.next_out = buffer;
        stream.avail_out = sizeof buffer;
        status = inflate(&stream, Z_NO_FLUSH);
        const std::size_t produced = sizeof buffer - stream.avail_out;
        if (produced > limit - out.size()) {
            status = Z_MEM_ERROR;
            break;
        }
        out.insert(out.end(), buffer, buffer + produced);
    }
    inflateEnd(&stream);
    if (status != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace nimbret::compression
