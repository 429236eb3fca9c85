/*
 * Works out per-user and per-process folders from the user database, the environment and /proc,
 * asking afresh on each call. A service's container builds on the data folder, which in turn falls
 * back to the home folder. A lookup that fails leads to a fallback or an empty optional, not to an
 * error code for the caller.
 */
#include "platform/files/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "generated/BuildSettings.h"

namespace nimbret::files {

std::filesystem::path realHomeDirectory() {
    long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int status;
    // ERANGE means the entry didn't fit: from 16384 bytes the buffer doubles up to six times, to 1
    // MiB, before the lookup gives up.
    while ((status = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    if (status == 0 && found != nullptr && found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
        // pw_dir points into `buffer`, which dies with this call, so the returned path has to be a
        // copy.
        return found->pw_dir;
    }
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return home;
    return "/";
}

std::string bundleIdentifier(std::string_view suffix) {
    return std::string(NIMBRET_BUNDLE_PREFIX) + std::string(suffix);
}

std::filesystem::path dataHomeDirectory() {
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    if (dataHome != nullptr && dataHome[0] == '/') return dataHome;
    return realHomeDirectory() / ".local" / "share";
}

std::filesystem::path serviceContainer(std::string_view identifier) {
    return dataHomeDirectory() / std::string(identifier);
}

std::optional<std::filesystem::path> resolvedPath(const std::filesystem::path& path) {
    // With a null buffer realpath allocates one of the length it needs, so no path is cut at PATH_MAX.
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) return std::nullopt;
    return std::filesystem::path(resolved.get());
}

std::filesystem::path executableDirectory() {
    std::error_code error;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", error);
    // If this fails too, `error` is set again and the result is an empty path.
    if (error) return std::filesystem::current_path(error);
    return exe.parent_path();
}

}  // namespace nimbret::files
