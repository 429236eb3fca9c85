#include "platform/files/ResourceBundle.h"

#include <dlfcn.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "generated/BuildSettings.h"
#include "platform/files/Paths.h"

namespace nimbret::files {

namespace {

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
    std::vector<std::filesystem::path> candidates{exe.parent_path() / "share" / "nimbret", folderOfThisCode(), exe};
    if (auto found = locateBundle(candidates, NIMBRET_RESOURCE_BUNDLE_NAME)) return *found;
    throw std::runtime_error(std::string("The resource bundle ") + NIMBRET_RESOURCE_BUNDLE_NAME +
                             " was not found beside " + exe.string());
}

}  // namespace

std::optional<std::filesystem::path> locateBundle(const std::vector<std::filesystem::path>& candidates,
                                                  std::string_view name) {
    for (const auto& folder : candidates) {
        if (folder.empty()) continue;
        auto bundle = folder / std::string(name);
        std::error_code error;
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
