#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "NimbretCore/embedding/ModelDescriptor.h"
#include "NimbretCore/embedding/ModelDownloadStatus.h"
#include "platform/concurrency/Job.h"
#include "platform/files/FileSystem.h"

namespace nimbret {

// Installs the model a descriptor names under a models root: fetches its files from the catalogue, resumes
// transfers that were cut off, checks each file's size and SHA-256 digest and moves the finished model into
// place in one rename. Runs at most one installation at a time and keeps its status in memory only.
//
// Places under `root`: the model folder root/id (the files and "verified.json", the descriptor that was
// verified); the staging folder root/.id-partial, left out of backups, where the next model folder is
// assembled (verified files, name + ".resume" files holding a cut transfer's resume data, and at the end
// "verified.json"); and the transfers' temporary files root/.download-XXXXXX while they run. After a failure
// the staging folder keeps what was done, so a retry fetches only what is missing.
//
// An actor: every method is safe for concurrent use; the state is guarded by one mutex that is never held
// while a file is transferred, hashed or moved, so status() answers at once during an installation. Create it
// with std::make_shared: transfers report progress to it through a weak reference.
class ModelInstaller : public std::enable_shared_from_this<ModelInstaller> {
  public:
    struct Options {
        // The catalogue's models folder that the descriptor's base URL must lie in.
        std::string cataloguePrefix = std::string(ModelDescriptor::cataloguePrefix());
        // Plain HTTP to a loopback catalogue (the tests' local server); honoured only in test builds.
        bool allowsLoopbackHTTP = false;
        // The files of the models root are reached through it (the transfers' own temporary files through
        // the real one); it must outlive the installer.
        const files::FileSystem* disk = &files::system();
    };

    // Status waiting, received 0, total = descriptor.totalBytes(), no error. Touches nothing on disk.
    ModelInstaller(ModelDescriptor descriptor, std::filesystem::path root);
    ModelInstaller(ModelDescriptor descriptor, std::filesystem::path root, Options options);

    // The current status.
    ModelDownloadStatus status() const;

    // Starts an installation unless one runs, the model is ready, or the last one failed and `retry` is
    // false; a start clears the error and sets the phase to verifying. Returns the status as it left it.
    ModelDownloadStatus start(bool retry);

    // A transfer's byte count: sets `received` to min(count, total) unless the phase is ready or failed.
    void reportProgress(std::int64_t count);

    // The text a failed installation reports before the error's own description.
    static constexpr const char* failurePrefix = "Couldn't finish downloading the on-device model. ";

  private:
    void run();
    void setPhase(ModelDownloadStatus::Phase phase);
    // End the installation: the final status, and no task.
    void finish(ModelDownloadStatus status);
    // Phase failed with the prefixed description; received and total stay.
    void fail(const std::string& description);

    const ModelDescriptor descriptor_;
    const std::filesystem::path root_;
    const Options options_;
    const files::FileSystem& disk_;
    mutable std::mutex mutex_;
    ModelDownloadStatus current_;  // guarded by mutex_
    Job<void> task_;               // guarded by mutex_: the running installation, empty when none runs
};

}  // namespace nimbret
