#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace nimbret::compression {

// The bytes that the raw DEFLATE stream (RFC 1951: no zlib header, no checksum) at the start of `deflated`
// inflates to. Nothing when the stream is damaged, ends before its final block, or would inflate to more
// than `limit` bytes (inflation stops there, so a small bomb never costs more than `limit`). Bytes after the
// end of the stream are ignored. Safe for concurrent use.
std::optional<std::vector<std::uint8_t>> inflateRaw(std::span<const std::uint8_t> deflated,
                                                    std::size_t limit);

}  // namespace nimbret::compression
