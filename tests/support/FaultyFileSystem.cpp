/*
 * Checks a table of error numbers, keyed by normalised path, before passing each call on to the
 * wrapped file system. The setters fill the table; each overridden operation copies the entry for
 * its path, throws FileError when the number for its kind of operation is set, and otherwise calls
 * the base class. The mutex is held only while the table is touched, not during file work. Only a
 * sequential read can fail later than its opening call, because the file it returns carries the
 * error and the bytes still to deliver.
 */
#include "support/FaultyFileSystem.h"

#include <algorithm>

#include "platform/files/FileError.h"

namespace nimbret::files {

namespace {

// Delivers the first `after` bytes of the file it wraps, then fails every read.
class FailingSequentialFile final : public SequentialFile {
  public:
    FailingSequentialFile(std::unique_ptr<SequentialFile> file, std::filesystem::path path, int error,
                          std::uint64_t after)
        : file_(std::move(file)), path_(std::move(path)), error_(error), remaining_(after) {}

    std::size_t read(void* buffer, std::size_t capacity) override {
        if (capacity == 0) return 0;
        // Checked before the wrapped file is touched, so with `after` = 0 the first read that has
        // room throws, and so does each one after it.
        if (remaining_ == 0) throw FileError("couldn't read", path_, error_);
        // With `after` = 10 and a capacity of 8, the reads ask for 8 bytes, then 2, and the next
        // one throws. The minimum is taken in 64 bits and never exceeds `capacity`, so the cast
        // loses nothing.
        const auto count =
            file_->read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(capacity, remaining_)));
        // Counts what was delivered rather than asked for, so short reads don't bring the failure
        // forward, and a file shorter than `after` never reaches it.
        remaining_ -= count;
        return count;
    }

  private:
    std::unique_ptr<SequentialFile> file_;
    std::filesystem::path path_;
    int error_;
    std::uint64_t remaining_;
};

}  // namespace

void FaultyFileSystem::failOpening(const std::filesystem::path& file, int error) {
    std::lock_guard lock(mutex_);
    // A new path starts with all errors 0 and only this field changes, so failures of different
    // kinds add up on one path. Passing 0 switches this one off again.
    failures_[file.lexically_normal()].openingError = error;
}

void FaultyFileSystem::failReading(const std::filesystem::path& file, int error, std::uint64_t after) {
    std::lock_guard lock(mutex_);
    auto& failure = failures_[file.lexically_normal()];
    failure.readingError = error;
    failure.after = after;
}

void FaultyFileSystem::failCreating(const std::filesystem::path& file, int error) {
    std::lock_guard lock(mutex_);
    failures_[file.lexically_normal()].creatingError = error;
}

void FaultyFileSystem::failMovingTo(const std::filesystem::path& destination, int error) {
    std::lock_guard lock(mutex_);
    failures_[destination.lexically_normal()].movingError = error;
}

void FaultyFileSystem::failExcludingFromBackup(const std::filesystem::path& path, int error) {
    std::lock_guard lock(mutex_);
    failures_[path.lexically_normal()].excludingError = error;
}

void FaultyFileSystem::clear() {
    std::lock_guard lock(mutex_);
    failures_.clear();
}

FaultyFileSystem::Failure FaultyFileSystem::failureOf(const std::filesystem::path& file) const {
    std::lock_guard lock(mutex_);
    const auto found = failures_.find(file.lexically_normal());
    // Returned by value, so the caller works on a snapshot after the lock is released.
    return found == failures_.end() ? Failure{} : found->second;
}

FaultyFileSystem::Failure FaultyFileSystem::open(const std::filesystem::path& file) const {
    // One lookup serves both the opening check here and the caller's reading check, so both see
    // the same entry. When both errors are set, opening wins.
    const Failure failure = failureOf(file);
    if (failure.openingError != 0) throw FileError("couldn't open", file, failure.openingError);
    return failure;
}

std::string FaultyFileSystem::readFile(const std::filesystem::path& file, std::size_t limit) const {
    const Failure failure = open(file);
    if (failure.readingError != 0) throw FileError("couldn't read", file, failure.readingError);
    return FileSystemWrapper::readFile(file, limit);
}

std::string FaultyFileSystem::readFileWithoutFollowing(const std::filesystem::path& file,
                                                       std::size_t limit) const {
    const Failure failure = open(file);
    if (failure.readingError != 0) throw FileError("couldn't read", file, failure.readingError);
    return FileSystemWrapper::readFileWithoutFollowing(file, limit);
}

std::unique_ptr<SequentialFile> FaultyFileSystem::openSequential(const std::filesystem::path& file) const {
    const Failure failure = open(file);
    // Opened even when reading is set to fail, so a real opening error still comes through.
    auto opened = FileSystemWrapper::openSequential(file);
    if (failure.readingError == 0) return opened;
    // The error and the count are copied into the file, so a later clear() doesn't affect one
    // already opened.
    return std::make_unique<FailingSequentialFile>(std::move(opened), file, failure.readingError,
                                                   failure.after);
}

std::shared_ptr<const MappedFile> FaultyFileSystem::map(const std::filesystem::path& file) const {
    const Failure failure = open(file);
    if (failure.readingError != 0) throw FileError("couldn't map", file, failure.readingError);
    return FileSystemWrapper::map(file);
}

std::unique_ptr<WritableFile> FaultyFileSystem::createFile(const std::filesystem::path& file) const {
    if (const int error = failureOf(file).creatingError) throw FileError("couldn't create", file, error);
    return FileSystemWrapper::createFile(file);
}

std::unique_ptr<WritableFile> FaultyFileSystem::createNewFile(const std::filesystem::path& file) const {
    if (const int error = failureOf(file).creatingError) throw FileError("couldn't create", file, error);
    return FileSystemWrapper::createNewFile(file);
}

void FaultyFileSystem::moveWithoutReplacing(const std::filesystem::path& from,
                                            const std::filesystem::path& to) const {
    // Looked up by destination only; a moving failure set for `from` has no effect here.
    if (const int error = failureOf(to).movingError) throw FileError("couldn't move into place", to, error);
    FileSystemWrapper::moveWithoutReplacing(from, to);
}

void FaultyFileSystem::moveReplacing(const std::filesystem::path& from,
                                     const std::filesystem::path& to) const {
    if (const int error = failureOf(to).movingError) throw FileError("couldn't move into place", to, error);
    FileSystemWrapper::moveReplacing(from, to);
}

void FaultyFileSystem::excludeFromBackup(const std::filesystem::path& path) const {
    if (const int error = failureOf(path).excludingError)
        throw FileError("couldn't mark to be left out of backups", path, error);
    FileSystemWrapper::excludeFromBackup(path);
}

}  // namespace nimbret::files
