/*
 * Reads a folder's entry names and types in one pass at construction, then answers status queries
 * relative to the descriptor it keeps open. Two descriptors are involved: one goes to the
 * directory stream and ends with it, the other belongs to the object until close(), the destructor
 * or a move gives it up. A descriptor_ of -1 means that nothing is held.
 */
#include "platform/files/DirectoryListing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files/FileError.h"

namespace nimbret::files {

namespace {

std::optional<FileType> listedType(unsigned char type) {
    switch (type) {
        case DT_REG:
            return FileType::regular;
        case DT_DIR:
            return FileType::directory;
        case DT_LNK:
            return FileType::symlink;
        case DT_UNKNOWN:
            return std::nullopt;
        default:
            return FileType::other;
    }
}

std::string entryPath(const std::string& folder, const std::string& name) {
    return folder.empty() || folder.back() == '/' ? folder + name : folder + "/" + name;
}

}  // namespace

DirectoryListing::DirectoryListing(const std::string& path, bool skipsHiddenFiles) : path_(path) {
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor_ < 0) throw FileError("couldn't open the folder", path, errno);
    // The stream reads through its own descriptor so that ours stays valid for the status calls.
    int streamDescriptor = ::dup(descriptor_);
    DIR* stream = streamDescriptor < 0 ? nullptr : ::fdopendir(streamDescriptor);
    if (stream == nullptr) {
        int error = errno;
        // fdopendir takes the descriptor over only when it succeeds, so after a failure it is
        // closed here. errno was saved first because close may change it.
        if (streamDescriptor >= 0) ::close(streamDescriptor);
        close();
        throw FileError("couldn't open the folder", path, error);
    }
    for (;;) {
        // readdir returns null both at the end and on failure; only errno, cleared before each
        // call, tells the two apart.
        errno = 0;
        dirent* entry = ::readdir(stream);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        if (skipsHiddenFiles && name[0] == '.') continue;
        entries_.push_back({name, listedType(entry->d_type)});
    }
    int error = errno;
    ::closedir(stream);
    if (error != 0) {
        // The destructor does not run for an object whose constructor throws, so the descriptor is
        // released by hand.
        close();
        throw FileError("couldn't list the folder", path, error);
    }
}

DirectoryListing::~DirectoryListing() {
    close();
}

DirectoryListing::DirectoryListing(DirectoryListing&& other) noexcept
    : path_(std::move(other.path_)), entries_(std::move(other.entries_)), descriptor_(other.descriptor_) {
    // Leaves the source's destructor nothing to close, so the descriptor is not closed twice.
    other.descriptor_ = -1;
}

ResourceValues DirectoryListing::resourceValues(const DirectoryEntry& entry) const {
    auto result = detail::statusAt(descriptor_, entry.name.c_str(), false);
    if (result.errorNumber != 0) {
        throw FileError("couldn't read the attributes of", entryPath(path_, entry.name), result.errorNumber);
    }
    return result.values;
}

void DirectoryListing::close() {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = -1;
}

}  // namespace nimbret::files
