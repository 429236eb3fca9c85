#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/files/ResourceValues.h"

namespace nimbret::files {

// One entry of a folder as the listing gives it.
struct DirectoryEntry {
    std::string name;
    // The type the listing reports without a status call; nothing on file systems that do not say.
    std::optional<FileType> listedType;
};

// The direct entries of one folder, read at construction, with the folder kept open so that each entry's
// resource values cost one status call relative to it (no path lookup from the top).
//
// The folder path itself may be a symbolic link to a folder (it is opened like any path); entries are never
// followed. The order of entries is the file system's; "." and ".." are left out. Not safe for concurrent
// use; distinct listings may be used from distinct threads.
class DirectoryListing {
  public:
    // Lists `path`. With `skipsHiddenFiles`, entries whose name begins with "." are left out (Linux has no
    // hidden flag). Throws FileError when the folder cannot be opened or read (isNoSuchFile() when it is not
    // there).
    explicit DirectoryListing(const std::string& path, bool skipsHiddenFiles = true);
    ~DirectoryListing();
    DirectoryListing(DirectoryListing&& other) noexcept;
    DirectoryListing& operator=(DirectoryListing&&) = delete;
    DirectoryListing(const DirectoryListing&) = delete;
    DirectoryListing& operator=(const DirectoryListing&) = delete;

    const std::string& path() const { return path_; }
    const std::vector<DirectoryEntry>& entries() const { return entries_; }

    // The resource values of `entry`, a symbolic link described itself. Throws FileError naming the entry's
    // path. Requires that close() has not been called.
    ResourceValues resourceValues(const DirectoryEntry& entry) const;

    // Releases the folder's descriptor early (a walk does so before it descends, so that a deep tree does
    // not hold one descriptor per level). The entries stay.
    void close();

  private:
    std::string path_;
    std::vector<DirectoryEntry> entries_;
    int descriptor_ = -1;
};

}  // namespace nimbret::files
