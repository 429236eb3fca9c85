#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace nimbret::files {

// The mount points of the running system, as the kernel lists them for this process.
class MountTable {
  public:
    // The mount points named by `mountinfo`, text in the form of /proc/self/mountinfo: one mount per line,
    // the mount point in the fifth field with space, tab, newline and backslash written as octal escapes
    // ("\040"). Lines with fewer fields are ignored.
    static MountTable parse(std::string_view mountinfo);

    // The table read from `file`; nothing when the file cannot be read or holds more than maximumSize bytes.
    static std::optional<MountTable> read(const std::filesystem::path& file = "/proc/self/mountinfo");

    // Whether a file system is mounted exactly at `path` (texts compared as they stand).
    bool isMountPoint(const std::string& path) const { return points_.contains(path); }

    static constexpr std::size_t maximumSize = 16u << 20;

  private:
    std::unordered_set<std::string> points_;
};

}  // namespace nimbret::files
