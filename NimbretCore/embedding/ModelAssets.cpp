/*
 * Derives a model's folder from the store root and the descriptor's id, and judges what lies there
 * at two costs: matches() hashes one file, while isInstalled() reads the marker and asks only for
 * each file's status. Both turn exceptions into false, whereas checksum() lets them through.
 */
#include "NimbretCore/embedding/ModelAssets.h"

#include "platform/crypto/Sha256.h"
#include "platform/files/FileSystem.h"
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

std::string checksum(const std::filesystem::path& file, const files::FileSystem& disk) {
    return hexDigest(Sha256::ofFile(file, checksumReadSize, disk));
}

bool matches(const ModelDescriptor::File& entry, const std::filesystem::path& file,
             const files::FileSystem& disk) noexcept {
    try {
        const files::FileStatus status = disk.status(file);
        // The cast turns an entry size of -1 into 2^64 - 1, so a negative size fails the
        // comparison.
        if (!status.isRegular() || status.size != static_cast<std::uint64_t>(entry.size)) return false;
        return checksum(file, disk) == entry.sha256;
    } catch (...) {
        return false;
    }
}

bool isInstalled(const ModelDescriptor& descriptor, const std::filesystem::path& root,
                 const files::FileSystem& disk) noexcept {
    try {
        auto modelFolder = folder(descriptor, root);
        // A marker that is absent or can't be decoded throws here and ends in the catch below, so
        // it counts as not installed.
        if (ModelDescriptor::read(modelFolder / markerName, disk) != descriptor) return false;
        for (const auto& entry : descriptor.files) {
            const files::FileStatus status = disk.status(modelFolder / entry.name);
            if (!status.isRegular() || status.size != static_cast<std::uint64_t>(entry.size)) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace nimbret::ModelAssets
