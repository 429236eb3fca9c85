/*
 * Tells whether an empty folder is a mount point left behind, running the cheap prefix test first,
 * then the directory listing, and the mount table last.
 */
#include "platform/files/RemovableVolumes.h"

#include "platform/files/DirectoryListing.h"
#include "platform/files/FileError.h"
#include "platform/files/MountTable.h"

namespace nimbret::files {

bool RemovableVolumes::looksUnmounted(const std::string& path) const {
    bool underVolumes = false;
    for (const auto& folder : folders) {
        // The size test leaves out the prefix folder itself: "/mnt/" does not count, "/mnt/usb"
        // does.
        if (path.size() > folder.size() && path.starts_with(folder)) underVolumes = true;
    }
    if (!underVolumes) return false;
    try {
        if (!DirectoryListing(path, false).entries().empty()) return false;
    } catch (const FileError&) {
        return false;
    }
    auto table = MountTable::read(mountInfo);
    if (!table) return false;
    if (table->isMountPoint(path)) return false;
    std::error_code error;
    auto resolved = std::filesystem::canonical(path, error);
    return error || !table->isMountPoint(resolved.string());
}

}  // namespace nimbret::files
