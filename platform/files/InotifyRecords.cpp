/*
 * Walks a buffer of inotify records, decoding a header and its name and then stepping past both,
 * until what remains cannot hold a whole record.
 */
#include "platform/files/InotifyRecords.h"

#include <cstring>

namespace nimbret::files {

namespace {

// The fixed part of struct inotify_event: watch descriptor, mask, cookie, name length.
constexpr std::size_t headerSize = 16;

template <class T>
T load(const std::byte* at) {
    // Copied bytewise because `at` need not be aligned for T.
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

}  // namespace

std::vector<InotifyRecord> parseInotifyRecords(std::span<const std::byte> bytes) {
    std::vector<InotifyRecord> records;
    std::size_t offset = 0;
    while (bytes.size() - offset >= headerSize) {
        const std::byte* header = bytes.data() + offset;
        const auto length = load<std::uint32_t>(header + 12);
        // Subtracting can't wrap, as a header is known to fit: with 40 bytes left, a length over
        // 24 ends the parse.
        if (length > bytes.size() - offset - headerSize) break;
        InotifyRecord record;
        record.watch = load<std::int32_t>(header);
        record.mask = load<std::uint32_t>(header + 4);
        record.cookie = load<std::uint32_t>(header + 8);
        const char* name = reinterpret_cast<const char*>(header + headerSize);
        record.name.assign(name, ::strnlen(name, length));
        records.push_back(std::move(record));
        // The length counts the padding: "a.txt" padded to 16 bytes moves the offset by 32.
        offset += headerSize + length;
    }
    return records;
}

}  // namespace nimbret::files
