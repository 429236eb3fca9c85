#include "downloads/ModelInstaller.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "NimbretCore/embedding/ModelAssetError.h"
#include "NimbretCore/embedding/ModelAssets.h"
#include "downloads/DownloadProgress.h"
#include "downloads/ModelDownloadError.h"
#include "platform/files/FileError.h"
#include "platform/files/FileSystem.h"
#include "platform/json/Json.h"
#include "platform/net/HttpSession.h"

namespace nimbret {

namespace {

using Phase = ModelDownloadStatus::Phase;

// The longest resume-data file that is read; our records are a few hundred bytes.
constexpr std::size_t maxResumeData = 64 * 1024;

// The resume data saved for a file, or nothing when there is none or it cannot be read.
std::optional<std::string> readResumeData(const files::FileSystem& disk, const std::filesystem::path& file) {
    try {
        return disk.readFile(file, maxResumeData);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Writes `bytes` to a new file beside `file` and renames it over `file`, so readers see the old or the new
// contents and never a part. Throws files::FileError.
void writeAtomically(const files::FileSystem& disk, const std::filesystem::path& file,
                     const std::string& bytes) {
    auto temporary = file;
    temporary += ".writing";
    try {
        auto output = disk.createFile(temporary);
        output->append(bytes);
        output->close();
        disk.moveReplacing(temporary, file);
    } catch (...) {
        disk.removeAll(temporary);
        throw;
    }
}

// ModelAssets::matches for a file whose digest may be known from its transfer: the size first, then the
// digest, computed from the file only when the transfer did not.
bool receivedMatches(const files::FileSystem& disk, const ModelDescriptor::File& entry,
                     const std::filesystem::path& file, const std::optional<std::string>& sha256) {
    if (!sha256) return ModelAssets::matches(entry, file, disk);
    try {
        const files::FileStatus status = disk.status(file);
        return status.isRegular() && status.size == static_cast<std::uint64_t>(entry.size) &&
               *sha256 == entry.sha256;
    } catch (const files::FileError&) {
        return false;
    }
}

// The user-facing description of a failure: a file error's system message, every other error's own text.
std::string describe(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        auto text = system->code().message();
        if (!text.empty() && text.back() != '.') text += '.';
        return text;
    }
    return error.what();
}

}  // namespace

ModelInstaller::ModelInstaller(ModelDescriptor descriptor, std::filesystem::path root)
    : ModelInstaller(std::move(descriptor), std::move(root), Options{}) {}

ModelInstaller::ModelInstaller(ModelDescriptor descriptor, std::filesystem::path root, Options options)
    : descriptor_(std::move(descriptor)),
      root_(std::move(root)),
      options_(std::move(options)),
      disk_(*options_.disk),
      current_(Phase::waiting, 0, descriptor_.totalBytes()) {}

ModelDownloadStatus ModelInstaller::status() const {
    std::lock_guard lock(mutex_);
    return current_;
}

ModelDownloadStatus ModelInstaller::start(bool retry) {
    std::lock_guard lock(mutex_);
    if (task_ || current_.phase == Phase::ready || (current_.phase == Phase::failed && !retry))
        return current_;
    current_.error.reset();
    current_.phase = Phase::verifying;
    // The job keeps the installer alive until the installation ends.
    task_ = spawn([self = shared_from_this()] { self->run(); });
    return current_;
}

void ModelInstaller::reportProgress(std::int64_t count) {
    std::lock_guard lock(mutex_);
    if (current_.phase == Phase::ready || current_.phase == Phase::failed) return;
    current_.received = std::min(count, descriptor_.totalBytes());
}

void ModelInstaller::setPhase(Phase phase) {
    std::lock_guard lock(mutex_);
    current_.phase = phase;
}

void ModelInstaller::finish(ModelDownloadStatus status) {
    std::lock_guard lock(mutex_);
    current_ = std::move(status);
    task_ = Job<void>();
}

void ModelInstaller::fail(const std::string& description) {
    std::lock_guard lock(mutex_);
    current_.phase = Phase::failed;
    current_.error = failurePrefix + description;
    task_ = Job<void>();
}

void ModelInstaller::run() {
    const std::int64_t total = descriptor_.totalBytes();
    std::unique_ptr<net::HttpSession> session;
    try {
        descriptor_.validate(options_.cataloguePrefix);
        if (ModelAssets::isInstalled(descriptor_, root_, disk_)) {
            finish(ModelDownloadStatus(Phase::ready, total, total));
            return;
        }

        const auto staging = root_ / ("." + descriptor_.id + "-partial");
        disk_.createFolders(staging);
        disk_.excludeFromBackup(staging);

        net::HttpSession::Configuration configuration;
        configuration.requestTimeout = std::chrono::seconds(60);
        configuration.resourceTimeout = std::chrono::seconds(86'400);
        // Beside the staging folder, so a finished transfer moves into it by a rename.
        configuration.temporaryDirectory = root_;
        configuration.allowsLoopbackHTTP = options_.allowsLoopbackHTTP;
        // Hashing while receiving spares the check a second pass over each file.
        configuration.computesSha256 = true;
        session = std::make_unique<net::HttpSession>(configuration);
        // A process that ended during a transfer left its partial file behind without resume data.
        std::vector<std::string> resumeData;
        for (const auto& file : descriptor_.files) {
            if (auto data = readResumeData(disk_, staging / (file.name + ".resume")))
                resumeData.push_back(std::move(*data));
        }
        session->removeAbandonedFiles(resumeData);

        std::int64_t base = 0;
        const std::weak_ptr<ModelInstaller> weak = weak_from_this();
        for (const auto& file : descriptor_.files) {
            const auto destination = staging / file.name;
            setPhase(Phase::verifying);
            if (ModelAssets::matches(file, destination, disk_)) {
                base += file.size;
                reportProgress(base);
                continue;
            }

            const auto resumeFile = staging / (file.name + ".resume");
            DownloadProgress progress([weak, base](std::int64_t written) {
                if (auto installer = weak.lock()) installer->reportProgress(base + written);
            });
            setPhase(Phase::downloading);
            const auto resumeData = readResumeData(disk_, resumeFile);
            disk_.removeAll(resumeFile);

            net::HttpRequest request(descriptor_.baseURL.appendingPathComponent(file.name));
            request.timeout = std::chrono::seconds(60);
            request.setHeader("Accept-Encoding", "identity");
            std::optional<net::DownloadResult> result;
            try {
                if (resumeData) {
                    try {
                        result = session->download(*resumeData, &progress, file.size);
                    } catch (const net::TransferError& error) {
                        // Resume data the session cannot use counts as none: the file starts over.
                        if (error.code() != net::TransferError::Code::badResumeData) throw;
                    }
                }
                if (!result) result = session->download(request, &progress, file.size);
            } catch (const net::TransferError& error) {
                // A catalogue that sends more or less than the file is refused as soon as that shows, and
                // never fills the disk beyond the file's size.
                if (error.code() == net::TransferError::Code::wrongLength)
                    throw ModelAssetError::checksum(file.name);
                // Like a status other than 200 or 206, the catalogue gave no answer to use.
                if (error.code() == net::TransferError::Code::notHTTP)
                    throw ModelDownloadError::unavailable();
                if (error.resumeData()) {
                    try {
                        writeAtomically(disk_, resumeFile, *error.resumeData());
                    } catch (const std::exception&) {
                        // Without resume data the next attempt fetches the file from its start.
                    }
                }
                throw;
            }

            const int statusCode = result->response.statusCode;
            if (statusCode != 200 && statusCode != 206) {
                disk_.removeAll(result->location);
                throw ModelDownloadError::unavailable();
            }
            disk_.removeAll(destination);
            disk_.moveWithoutReplacing(result->location, destination);

            setPhase(Phase::verifying);
            if (receivedMatches(disk_, file, destination, result->sha256)) {
                disk_.removeAll(resumeFile);
            } else {
                disk_.removeAll(destination);
                throw ModelAssetError::checksum(file.name);
            }
            base += file.size;
            reportProgress(base);
        }

        writeAtomically(disk_, staging / std::string(ModelAssets::markerName), json::encodeText(descriptor_));
        const auto modelFolder = ModelAssets::folder(descriptor_, root_);
        if (const std::error_code error = disk_.removeAll(modelFolder))
            throw files::FileError("couldn't remove the earlier model", modelFolder, error.value());
        disk_.moveWithoutReplacing(staging, modelFolder);
        session->invalidateAndCancel();
        finish(ModelDownloadStatus(Phase::ready, total, total));
    } catch (const std::exception& error) {
        if (session) session->invalidateAndCancel();
        fail(describe(error));
    }
}

}  // namespace nimbret
