#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/files/FileSystem.h"
#include "platform/foundation/Date.h"

namespace nimbret::files {

// The download state of a file kept by a cloud service, for platforms that have such files.
enum class DownloadingStatus { notDownloaded, downloaded, current };

// The metadata of one directory entry, all read by one status call; no file is opened.
struct ResourceValues {
    FileType type = FileType::missing;     // a symbolic link is FileType::symlink unless it was followed
    std::optional<std::int64_t> fileSize;  // absent when the file system does not report it
    std::optional<Date> creationDate;      // the birth time; absent where the file system keeps none
    std::optional<Date> contentModificationDate;  // absent when not reported
    std::uint64_t fileNumber = 0;                 // the inode number
    std::uint64_t device = 0;                     // the device the file lies on (with fileNumber, the file)
    bool isHidden = false;                        // the name begins with "." (Linux has no hidden flag)
    // Linux has no bundle folders that show as one file: a folder is never a package.
    bool isPackage = false;
    // Linux has no cloud placeholder files: every file is local, so these stay false and absent.
    bool isUbiquitousItem = false;
    std::optional<DownloadingStatus> ubiquitousItemDownloadingStatus;

    bool isDirectory() const { return type == FileType::directory; }
    bool isRegularFile() const { return type == FileType::regular; }
};

// The resource values of `path`. A symbolic link at `path` is described itself, not followed, unless
// `followsLinks`. Throws FileError (isNoSuchFile() for a path that names nothing). Safe for concurrent use.
ResourceValues resourceValues(const std::string& path, bool followsLinks = false);

// Whether the file system shows the folder at `path` as a package (one document made of a folder). Linux
// has no packages, so this is always false; it stands where the rules ask for the flag.
bool isPackage(const std::string& path);

namespace detail {
// The resource values of `name` in the open folder `folder` (a descriptor), links not followed, or the
// error number of the failed call.
struct StatusResult {
    ResourceValues values;
    int errorNumber = 0;
};
StatusResult statusAt(int folder, const char* name, bool followsLinks);
}  // namespace detail

}  // namespace nimbret::files
