#pragma once

#include <cstdint>
#include <string>

namespace nimbret::files {

// What one file-system event says about its path. The values are those of the file-event stream's flag
// words; an event carries any combination of them.
namespace FileEventFlag {
inline constexpr std::uint32_t mustScanSubDirs = 0x1;  // changes below the path were not all reported
inline constexpr std::uint32_t userDropped = 0x2;      // events were lost in this process
inline constexpr std::uint32_t kernelDropped = 0x4;    // events were lost in the kernel's queue
inline constexpr std::uint32_t rootChanged = 0x20;     // a watched root was deleted or moved
inline constexpr std::uint32_t unmount = 0x80;         // the file system holding the path went away
inline constexpr std::uint32_t itemCreated = 0x100;
inline constexpr std::uint32_t itemRemoved = 0x200;
inline constexpr std::uint32_t itemInodeMetaMod = 0x400;  // permissions, owner, times or link count
inline constexpr std::uint32_t itemRenamed = 0x800;       // moved from or to the path
inline constexpr std::uint32_t itemModified = 0x1000;     // contents written
inline constexpr std::uint32_t itemChangeOwner = 0x4000;
inline constexpr std::uint32_t itemIsFile = 0x10000;
inline constexpr std::uint32_t itemIsDir = 0x20000;
}  // namespace FileEventFlag

// One event of a FileEventStream: the absolute path it concerns and its FileEventFlag bits.
struct FileEvent {
    std::string path;
    std::uint32_t flags = 0;

    bool operator==(const FileEvent&) const = default;
};

}  // namespace nimbret::files
