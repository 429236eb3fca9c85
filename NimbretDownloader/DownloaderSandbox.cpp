#include "NimbretDownloader/DownloaderSandbox.h"

#include <sys/socket.h>

#include <iterator>
#include <optional>
#include <vector>

#include "NimbretCore/embedding/ModelAssets.h"
#include "platform/files/FileSystem.h"
#include "platform/files/Paths.h"
#include "platform/files/ResourceBundle.h"
#include "platform/ipc/RuntimeFolder.h"
#include "platform/net/HttpSession.h"

namespace nimbret {

namespace {

// The configuration that glibc's resolver and name service switch read for a lookup.
constexpr const char* kResolverFiles[] = {"/etc/resolv.conf", "/etc/hosts", "/etc/nsswitch.conf",
                                          "/etc/host.conf", "/etc/gai.conf"};

// The folder that `path` is, or lies in, once its links are followed; nothing when it names nothing, and
// never the root folder.
std::optional<std::filesystem::path> folderOfTarget(const std::filesystem::path& path) {
    const auto target = files::resolvedPath(path);
    if (!target) return std::nullopt;
    auto folder = files::system().status(*target).isDirectory() ? *target : target->parent_path();
    if (!folder.has_relative_path()) return std::nullopt;
    return folder;
}

}  // namespace

DownloaderFolders downloaderFolders() {
    DownloaderFolders folders{
        .container = files::serviceContainer(ModelAssets::downloaderID()),
        .runtime = ipc::runtimeFolder(),
        .resources = files::coreResourceBundle(),
    };
    files::system().createPrivateFolder(folders.container);
    return folders;
}

sandbox::SandboxRules downloaderSandboxRules(const DownloaderFolders& folders) {
    sandbox::FileSystemRules reach;
    reach.readOnly = {folders.resources};
    std::vector<std::filesystem::path> networkFiles(std::begin(kResolverFiles), std::end(kResolverFiles));
    for (auto& location : net::HttpSession::certificateLocations())
        networkFiles.push_back(std::move(location));
    for (const auto& file : networkFiles) {
        if (auto folder = folderOfTarget(file)) reach.readOnly.push_back(std::move(*folder));
    }
    reach.readWrite = {folders.container, folders.runtime};
    // A finished transfer moves from the models root into the staging folder, a rename that the first
    // Landlock ABI refuses.
    reach.requiredABI = 2;
    return {.files = sandbox::withSystemFiles(std::move(reach)),
            .sockets = {.families = {AF_UNIX, AF_INET, AF_INET6, AF_NETLINK}, .localConnects = false}};
}

}  // namespace nimbret
