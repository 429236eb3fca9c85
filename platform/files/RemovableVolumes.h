#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace nimbret::files {

// The folders under which removable disks are mounted, and the test for a disk's mount point left behind
// after the disk was unmounted. Unmounting leaves the empty mount-point folder in place, so a walk would find
// an empty folder where the disk's files were; callers treat such a folder like a volume that has vanished.
struct RemovableVolumes {
    // Path prefixes, each ending in "/".
    std::vector<std::string> folders{"/media/", "/run/media/", "/mnt/"};
    // The kernel's mount list for this process.
    std::filesystem::path mountInfo = "/proc/self/mountinfo";

    // True when `path` lies under one of `folders`, names a folder without any entry (hidden ones counted),
    // and is no mount point per `mountInfo` (checked for the path as given and as resolved). A path outside
    // the folders, one that cannot be read or is not empty, or an unreadable mount list answers false, so the
    // folder is then walked as usual. Reads the mount list only when the first two tests hold. Never throws.
    bool looksUnmounted(const std::string& path) const;
};

}  // namespace nimbret::files
