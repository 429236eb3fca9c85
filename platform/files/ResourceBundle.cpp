/*
 * Finds a resource folder by trying an ordered list of candidates and taking the first that holds
 * a readable folder of the wanted name. The core bundle's path is kept in a function-local static,
 * so a successful search is not repeated. A search that throws leaves the static unset, and the
 * next call searches again.
 */
#include "platform/files/ResourceBundle.h"

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include "generated/BuildSettings.h"
#include "platform/files/Paths.h"

namespace nimbret::files {

namespace {

// Asks the loader which file contains this function's own address. Failure gives an empty path,
// which locateBundle skips.
std::filesystem::path folderOfThisCode() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<const void*>(&folderOfThisCode), &info) == 0 || info.dli_fname == nullptr) {
        return {};
    }
    std::error_code error;
    auto path = std::filesystem::canonical(info.dli_fname, error);
    return error ? std::filesystem::path() : path.parent_path();
}

std::filesystem::path locateCoreBundle() {
    auto exe = executableDirectory();
    std::vector<std::filesystem::path> candidates{exe.parent_path() / "share" / "nimbret", folderOfThisCode(),
                                                  exe};
    if (auto found = locateBundle(candidates, NIMBRET_RESOURCE_BUNDLE_NAME)) return *found;
    std::string searched;
    for (auto folder = candidates.begin(); folder != candidates.end(); ++folder) {
        // std::find stops at the first equal folder, so a repeat is left out of the message: of
        // {A, B, B} the third is skipped.
        if (folder->empty() || std::find(candidates.begin(), folder, *folder) != folder) continue;
        searched += (searched.empty() ? " in " : ", ") + folder->string();
    }
    throw std::runtime_error("unable to find bundle named " +
                             std::filesystem::path(NIMBRET_RESOURCE_BUNDLE_NAME).stem().string() + searched);
}

}  // namespace

std::optional<std::filesystem::path> locateBundle(const std::vector<std::filesystem::path>& candidates,
                                                  std::string_view name) {
    for (const auto& folder : candidates) {
        if (folder.empty()) continue;
        auto bundle = folder / std::string(name);
        std::error_code error;
        // On a folder, read permission allows listing and execute permission allows reaching its
        // entries, so both are required.
        if (std::filesystem::is_directory(bundle, error) && access(bundle.c_str(), R_OK | X_OK) == 0) {
            return bundle;
        }
    }
    return std::nullopt;
}

const std::filesystem::path& coreResourceBundle() {
    static const std::filesystem::path bundle = locateCoreBundle();
    return bundle;
}

}  // namespace nimbret::files
