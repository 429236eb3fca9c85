#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace nimbret::files {

// One record of what an inotify descriptor reads: the watch it concerns (-1 for a queue overflow), its IN_*
// mask, the cookie that pairs the two halves of a rename, and the entry name inside the watched folder
// (empty for an event of the watched folder itself).
struct InotifyRecord {
    int watch = -1;
    std::uint32_t mask = 0;
    std::uint32_t cookie = 0;
    std::string name;

    bool operator==(const InotifyRecord&) const = default;
};

// The records laid end to end in `bytes` (the kernel's struct inotify_event, host byte order: watch, mask,
// cookie, name length, then that many bytes of name padded with NULs). The name ends at its first NUL or at
// its length. A record cut short at the end is left out, with nothing after it. Never reads outside `bytes`.
std::vector<InotifyRecord> parseInotifyRecords(std::span<const std::byte> bytes);

}  // namespace nimbret::files
