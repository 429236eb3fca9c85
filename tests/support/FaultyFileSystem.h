#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/files/FileSystem.h"

namespace nimbret::files {

// A test double: forwards to another FileSystem (by default the real one) and fails the reads, writes and
// moves a test names, as a failing or full disk or a file removed at the wrong moment would. Paths are
// matched after lexical normalisation, not by identity ("a/./b" is "a/b"; a link to a file is not the file).
// Safe for concurrent use; a failure set or cleared while a file is being read applies to the calls that
// start afterwards.
class FaultyFileSystem final : public FileSystemWrapper {
  public:
    explicit FaultyFileSystem(const FileSystem& target = system()) : FileSystemWrapper(target) {}

    // From now on, opening `file` to read it (readFile, readFileWithoutFollowing, openSequential, map) throws
    // FileError with `error`.
    void failOpening(const std::filesystem::path& file, int error);

    // From now on, reading `file` fails with `error` once `after` bytes of it have been delivered: a
    // SequentialFile returns the first `after` bytes and then throws FileError; the reads of whole files
    // and map throw at once, as they deliver nothing partially.
    void failReading(const std::filesystem::path& file, int error, std::uint64_t after = 0);

    // From now on, creating `file` to write it (createFile, createNewFile) throws FileError with `error`.
    void failCreating(const std::filesystem::path& file, int error);

    // From now on, moving anything to `destination` (moveWithoutReplacing, moveReplacing) throws FileError
    // with `error`, leaving both paths as they are.
    void failMovingTo(const std::filesystem::path& destination, int error);

    // From now on, marking `path` to be left out of backups (excludeFromBackup) throws FileError with
    // `error`.
    void failExcludingFromBackup(const std::filesystem::path& path, int error);

    // Forgets every failure set so far.
    void clear();

    std::string readFile(const std::filesystem::path& file, std::size_t limit) const override;
    std::string readFileWithoutFollowing(const std::filesystem::path& file, std::size_t limit) const override;
    std::unique_ptr<SequentialFile> openSequential(const std::filesystem::path& file) const override;
    std::shared_ptr<const MappedFile> map(const std::filesystem::path& file) const override;
    std::unique_ptr<WritableFile> createFile(const std::filesystem::path& file) const override;
    std::unique_ptr<WritableFile> createNewFile(const std::filesystem::path& file) const override;
    void moveWithoutReplacing(const std::filesystem::path& from,
                              const std::filesystem::path& to) const override;
    void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) const override;
    void excludeFromBackup(const std::filesystem::path& path) const override;

  private:
    struct Failure {
        int openingError = 0;  // 0: opening succeeds
        int readingError = 0;  // 0: reading succeeds
        std::uint64_t after = 0;
        int creatingError = 0;   // 0: creating succeeds
        int movingError = 0;     // 0: moving to the path succeeds
        int excludingError = 0;  // 0: marking the path to be left out of backups succeeds
    };

    // The failure set for `file`, or one that fails nothing.
    Failure failureOf(const std::filesystem::path& file) const;
    // Throws the opening failure of `file`, if any, and returns its failure.
    Failure open(const std::filesystem::path& file) const;

    mutable std::mutex mutex_;
    std::map<std::filesystem::path, Failure> failures_;  // guarded by mutex_; keys lexically normal
};

}  // namespace nimbret::files
