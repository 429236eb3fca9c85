/*
 * Finds the private folder for service files and builds the socket and lock paths in it. Each path
 * function checks the identifier first, then has the folder chosen, created if missing and
 * verified, and only then appends its suffix. The verification runs on every call, since nothing
 * is cached between calls.
 */
#include "platform/ipc/RuntimeFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/ipc/IpcError.h"
#include "platform/system/UniqueFd.h"

namespace nimbret::ipc {

namespace {

[[noreturn]] void fail(const std::filesystem::path& folder, const std::string& reason) {
    throw IpcError("The runtime folder " + folder.string() + " " + reason);
}

}  // namespace

// The folder is checked through a descriptor opened without following a link, so the check and the narrowing
// of its mode apply to the same folder.
void ensurePrivateFolder(const std::filesystem::path& folder) {
    // An existing folder is fine here, including one another process made a moment ago; the checks
    // below decide whether it is acceptable.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        fail(folder, std::string("can't be created: ") + std::strerror(errno) + ".");
    }
    UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        // Opening with O_NOFOLLOW and O_DIRECTORY fails with one of these for a link or a plain
        // file.
        if (errno == ELOOP || errno == ENOTDIR)
            fail(folder, "is not a folder of its own (a link or a file).");
        fail(folder, std::string("can't be opened: ") + std::strerror(errno) + ".");
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        fail(folder, std::string("can't be read: ") + std::strerror(errno) + ".");
    if (info.st_uid != ::geteuid()) fail(folder, "belongs to another user.");
    // 07777 strips the file type and keeps the permission and special bits: a folder with mode
    // 0755 differs from 0700 and is changed, one already at 0700 is left alone.
    if ((info.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0) {
        fail(folder, std::string("can't be made private: ") + std::strerror(errno) + ".");
    }
}

namespace {

std::filesystem::path chooseFolder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
        struct stat info {};
        if (::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode))
            return std::filesystem::path(runtime) / "nimbret";
    }
    return "/tmp/nimbret-" + std::to_string(::geteuid());
}

std::string checkedIdentifier(std::string_view identifier) {
    // Refusing a leading dot rules out "..", and since '/' is not an allowed character, the name
    // can't lead out of the folder.
    bool valid = !identifier.empty() && identifier.front() != '.';
    for (char c : identifier) {
        bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '-' || c == '_';
        valid = valid && allowed;
    }
    if (!valid) throw IpcError("\"" + std::string(identifier) + "\" is not a valid service identifier.");
    return std::string(identifier);
}

}  // namespace

std::filesystem::path runtimeFolder() {
    auto folder = chooseFolder();
    ensurePrivateFolder(folder);
    return folder;
}

std::filesystem::path serviceSocketPath(std::string_view identifier) {
    auto name = checkedIdentifier(identifier);
    return runtimeFolder() / (name + ".sock");
}

std::filesystem::path serviceLockPath(std::string_view identifier) {
    auto name = checkedIdentifier(identifier);
    return runtimeFolder() / (name + ".lock");
}

std::filesystem::path serviceRunningLockPath(std::string_view identifier) {
    auto name = checkedIdentifier(identifier);
    return runtimeFolder() / (name + ".running");
}

}  // namespace nimbret::ipc
