#pragma once

// The one seam between the system and the files it reads and writes. Code outside platform/ reaches files
// only through a `const FileSystem&` (by default files::system()), so that tests can hand in a double that
// fails where the disk rarely does.
//
//     const auto& disk = files::system();
//     std::string text = disk.readFile(folder / "config.json", 1 << 20);
//
// Every failure is thrown as FileError (platform/files/FileError.h) naming the operation and the path, unless
// a method says otherwise.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace nimbret::files {

enum class FileType { missing, regular, directory, symlink, other };

struct FileStatus {
    FileType type = FileType::missing;
    std::uint64_t size = 0;         // bytes, for a regular file; 0 for every other type
    std::uint32_t permissions = 0;  // the mode's permission bits (07777)

    bool exists() const { return type != FileType::missing; }
    bool isRegular() const { return type == FileType::regular; }
    bool isDirectory() const { return type == FileType::directory; }
};

// The outcome of FileSystem::harden: one error code per step, empty where the step succeeded.
struct Hardening {
    std::error_code permissions;      // setting owner read-write only
    std::error_code backupExclusion;  // marking the file to be left out of backups

    bool succeeded() const { return !permissions && !backupExclusion; }
};

// Reads one file from its start to its end in pieces of the caller's size, so that a file of any size
// passes through bounded memory. Not safe for concurrent use; separate objects are independent.
class SequentialFile {
  public:
    virtual ~SequentialFile() = default;

    // Reads up to `capacity` bytes into `buffer` and returns how many; 0 means the end of the file (and only
    // that, for capacity > 0). Throws FileError when the system reports a failure.
    virtual std::size_t read(void* buffer, std::size_t capacity) = 0;
};

// A file's bytes, mapped read-only. The bytes stay valid and unchanged in this process for as long as the
// object lives (a private mapping; a file truncated meanwhile by someone else can still fault on access,
// which is why small files are better read than mapped). Immutable: safe for concurrent use.
class MappedFile {
  public:
    virtual ~MappedFile() = default;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    // The whole file; empty (possibly with a null data pointer) for an empty file.
    std::span<const std::uint8_t> bytes() const { return {data_, size_}; }
    const std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

  protected:
    MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  private:
    const std::uint8_t* data_;
    std::size_t size_;
};

// A file being written from its start. Not safe for concurrent use.
class WritableFile {
  public:
    virtual ~WritableFile() = default;

    // Appends `bytes`, writing all of them or throwing FileError.
    virtual void append(std::string_view bytes) = 0;

    // Flushes what was appended and closes the file; a failure to do either throws FileError (a full disk
    // may show only here). Further appends are refused. A file that is destroyed unclosed is closed without
    // a report.
    virtual void close() = 0;
};

// Every method is safe for concurrent use by multiple threads (the real file system and the doubles alike),
// and the objects they return are independent of each other and of the FileSystem.
class FileSystem {
  public:
    virtual ~FileSystem() = default;

    // The whole content of the regular file `file`, read without mapping it. Fails when the file cannot be
    // opened or read, when it is not a regular file (EISDIR for a folder, EINVAL for a device, a socket or a
    // pipe, which is never waited on), or when it holds more than `limit` bytes (EFBIG); at most `limit` + 1
    // bytes are read, so an oversized file costs no more than that. A file that grows or shrinks while it is
    // read yields what the reads returned.
    virtual std::string readFile(const std::filesystem::path& file, std::size_t limit) const = 0;

    // As readFile, but a symbolic link at `file` itself is refused with ELOOP instead of followed (links
    // among its folders are followed): for a path that another process named, whose last component must
    // not lead the reader elsewhere.
    virtual std::string readFileWithoutFollowing(const std::filesystem::path& file,
                                                 std::size_t limit) const = 0;

    // Opens the regular file `file` for reading in pieces. Fails as readFile does on opening.
    virtual std::unique_ptr<SequentialFile> openSequential(const std::filesystem::path& file) const = 0;

    // Maps the whole regular file `file` read-only. Fails as readFile does on opening, or when it cannot be
    // mapped.
    virtual std::shared_ptr<const MappedFile> map(const std::filesystem::path& file) const = 0;

    // Creates `file`, or empties it when it exists, for writing; a new file gets permission bits 0666 less
    // the process's umask. Fails when it cannot be opened for writing.
    virtual std::unique_ptr<WritableFile> createFile(const std::filesystem::path& file) const = 0;

    // Creates the file `file` for writing, with permission bits 0600, only when nothing is at that path (not
    // even a dangling link); fails with EEXIST, touching nothing, when something is.
    virtual std::unique_ptr<WritableFile> createNewFile(const std::filesystem::path& file) const = 0;

    // Renames `from` to `to` in one step that never replaces what is at `to` (EEXIST then). Where the file
    // system cannot refuse to replace (renameat2's RENAME_NOREPLACE), `to` is checked just before a plain
    // rename instead, which leaves a short window for a racing creator.
    virtual void moveWithoutReplacing(const std::filesystem::path& from,
                                      const std::filesystem::path& to) const = 0;

    // Renames `from` to `to` in one step, replacing a file (or an empty folder, when `from` is a folder) at
    // `to`, so that a reader of `to` finds the old one or the new one and never a part.
    virtual void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;

    // Copies the regular file `from` to the new file `to`; fails with EEXIST when something is at `to`.
    virtual void copyFile(const std::filesystem::path& from, const std::filesystem::path& to) const = 0;

    // Removes `path` and, for a folder, everything below it; a symbolic link is removed, not followed. A path
    // that names nothing is no failure. Returns what stopped the removal (part of it may be gone), never
    // throws.
    virtual std::error_code removeAll(const std::filesystem::path& path) const noexcept = 0;

    // Creates `folder` and each missing parent with the permission bits 0777 less the process's umask; the
    // folders that exist are left as they are. Fails as createPrivateFolder does.
    virtual void createFolders(const std::filesystem::path& folder) const = 0;

    // Creates `folder` and each missing parent with permission bits 0700 (less the process's umask); the
    // folders that exist are left as they are. Fails, naming the component, when one cannot be created or
    // a component exists and is not a folder.
    virtual void createPrivateFolder(const std::filesystem::path& folder) const = 0;

    // Makes `file` readable and writable by its owner only (0600) and marks it to be left out of backups
    // (setExcludedFromBackup in platform/files/BackupExclusion.h). Both steps are tried even when the other
    // fails; what failed is returned, never thrown.
    virtual Hardening harden(const std::filesystem::path& file) const noexcept = 0;

    // Marks a file or folder to be left out of backups (setExcludedFromBackup in
    // platform/files/BackupExclusion.h). Throws FileError when the mark cannot be set.
    virtual void excludeFromBackup(const std::filesystem::path& path) const = 0;

    // What `path` names, following symbolic links. A path that names nothing (ENOENT, or a component that
    // is not a folder) gives FileType::missing; other failures (no permission to search a folder, a loop of
    // links) throw FileError.
    virtual FileStatus status(const std::filesystem::path& path) const = 0;

    // As status, but a symbolic link is described itself (FileType::symlink), not followed.
    virtual FileStatus linkStatus(const std::filesystem::path& path) const = 0;

    // Whether this process's real user and group may read `path` (access(2) with R_OK). Never throws;
    // a path that names nothing is not readable.
    virtual bool isReadable(const std::filesystem::path& path) const noexcept = 0;
};

// The real file system of this machine. The same object for the whole process.
const FileSystem& system();

// Forwards every call to another FileSystem, so that a double overrides only the calls it changes. The
// target must outlive the wrapper.
class FileSystemWrapper : public FileSystem {
  public:
    explicit FileSystemWrapper(const FileSystem& target) : target_(target) {}

    const FileSystem& target() const { return target_; }

    std::string readFile(const std::filesystem::path& file, std::size_t limit) const override {
        return target_.readFile(file, limit);
    }
    std::string readFileWithoutFollowing(const std::filesystem::path& file,
                                         std::size_t limit) const override {
        return target_.readFileWithoutFollowing(file, limit);
    }
    std::unique_ptr<SequentialFile> openSequential(const std::filesystem::path& file) const override {
        return target_.openSequential(file);
    }
    std::shared_ptr<const MappedFile> map(const std::filesystem::path& file) const override {
        return target_.map(file);
    }
    std::unique_ptr<WritableFile> createFile(const std::filesystem::path& file) const override {
        return target_.createFile(file);
    }
    std::unique_ptr<WritableFile> createNewFile(const std::filesystem::path& file) const override {
        return target_.createNewFile(file);
    }
    void moveWithoutReplacing(const std::filesystem::path& from,
                              const std::filesystem::path& to) const override {
        target_.moveWithoutReplacing(from, to);
    }
    void moveReplacing(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        target_.moveReplacing(from, to);
    }
    void copyFile(const std::filesystem::path& from, const std::filesystem::path& to) const override {
        target_.copyFile(from, to);
    }
    std::error_code removeAll(const std::filesystem::path& path) const noexcept override {
        return target_.removeAll(path);
    }
    void createFolders(const std::filesystem::path& folder) const override { target_.createFolders(folder); }
    void createPrivateFolder(const std::filesystem::path& folder) const override {
        target_.createPrivateFolder(folder);
    }
    Hardening harden(const std::filesystem::path& file) const noexcept override {
        return target_.harden(file);
    }
    void excludeFromBackup(const std::filesystem::path& path) const override {
        target_.excludeFromBackup(path);
    }
    FileStatus status(const std::filesystem::path& path) const override { return target_.status(path); }
    FileStatus linkStatus(const std::filesystem::path& path) const override {
        return target_.linkStatus(path);
    }
    bool isReadable(const std::filesystem::path& path) const noexcept override {
        return target_.isReadable(path);
    }

  private:
    const FileSystem& target_;
};

}  // namespace nimbret::files
