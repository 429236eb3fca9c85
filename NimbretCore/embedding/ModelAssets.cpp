#include "NimbretCore/embedding/ModelAssets.h"

#include <memory>
#include <system_error>

#include "NimbretCore/embedding/FileReader.h"
#include "platform/crypto/Sha256.h"
#include "platform/files/Paths.h"

namespace nimbret::ModelAssets {

std::string downloaderID() {
    return files::bundleIdentifier(".nimbret.downloader");
}

std::filesystem::path root() {
    return files::serviceContainer(downloaderID()) / "Nimbret" / "Models";
}

std::filesystem::path folder(const ModelDescriptor& descriptor, const std::filesystem::path& root) {
    return root / descriptor.id;
}

std::string checksum(const std::filesystem::path& file) {
    FileReader reader(file);
    Sha256 hash;
    auto buffer = std::make_unique<char[]>(checksumReadSize);
    while (std::size_t count = reader.read(buffer.get(), checksumReadSize)) hash.update(buffer.get(), count);
    return hexDigest(hash.finish());
}

bool matches(const ModelDescriptor::File& entry, const std::filesystem::path& file) noexcept {
    std::error_code error;
    auto size = std::filesystem::file_size(file, error);
    if (error || size != static_cast<std::uintmax_t>(entry.size)) return false;
    try {
        return checksum(file) == entry.sha256;
    } catch (...) {
        return false;
    }
}

bool isInstalled(const ModelDescriptor& descriptor, const std::filesystem::path& root) noexcept {
    try {
        auto modelFolder = folder(descriptor, root);
        if (ModelDescriptor::read(modelFolder / markerName) != descriptor) return false;
        for (const auto& entry : descriptor.files) {
            std::error_code error;
            auto size = std::filesystem::file_size(modelFolder / entry.name, error);
            if (error || size != static_cast<std::uintmax_t>(entry.size)) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace nimbret::ModelAssets
