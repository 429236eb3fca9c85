// The real file system: POSIX calls on this machine's files.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/files/BackupExclusion.h"
#include "platform/files/FileError.h"
#include "platform/files/FileSystem.h"

namespace nimbret::files {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t readPiece = 64 * 1024;

// Closes its descriptor when it goes away; a failure to close a file only read is of no consequence.
class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&&) = delete;

    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

struct OpenedFile {
    Descriptor descriptor;
    std::uint64_t size;
};

// Opens a regular file to read it. O_NONBLOCK keeps the opening of a pipe with no writer from waiting
// forever; it is cleared again once the file is known to be regular, where it has no effect anyway.
// `extraFlags` adds to the flags of the opening (O_NOFOLLOW).
OpenedFile openRegular(const fs::path& file, int extraFlags = 0) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | extraFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileError("couldn't open", file, errno);
    Descriptor descriptor(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0) throw FileError("couldn't inspect", file, errno);
    if (!S_ISREG(info.st_mode))
        throw FileError("couldn't read", file, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return {std::move(descriptor), static_cast<std::uint64_t>(info.st_size)};
}

// One read(2), repeated when a signal interrupts it.
std::size_t readSome(int fd, void* buffer, std::size_t capacity, const fs::path& file) {
    for (;;) {
        const ssize_t count = ::read(fd, buffer, capacity);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) throw FileError("couldn't read", file, errno);
    }
}

// The whole content of an opened regular file, at most `limit` bytes.
std::string readWhole(OpenedFile opened, const fs::path& file, std::size_t limit) {
    if (opened.size > limit) throw FileError("couldn't read a file this large", file, EFBIG);
    // One byte beyond the limit tells an oversized file (one that grew since fstat) from a full one.
    const std::size_t ceiling = limit == SIZE_MAX ? limit : limit + 1;
    std::string bytes;
    bytes.resize(std::min<std::uint64_t>(opened.size, ceiling));
    std::size_t filled = 0;
    for (;;) {
        if (filled == bytes.size()) {
            if (bytes.size() >= ceiling) break;
            bytes.resize(std::min(ceiling, bytes.size() + readPiece));  // the file grew meanwhile
        }
        const std::size_t count =
            readSome(opened.descriptor.get(), bytes.data() + filled, bytes.size() - filled, file);
        if (count == 0) break;
        filled += count;
    }
    if (filled > limit) throw FileError("couldn't read a file this large", file, EFBIG);
    bytes.resize(filled);
    return bytes;
}

class PosixSequentialFile final : public SequentialFile {
  public:
    PosixSequentialFile(Descriptor descriptor, fs::path file)
        : descriptor_(std::move(descriptor)), file_(std::move(file)) {}

    std::size_t read(void* buffer, std::size_t capacity) override {
        return readSome(descriptor_.get(), buffer, capacity, file_);
    }

  private:
    Descriptor descriptor_;
    fs::path file_;
};

class PosixMappedFile final : public MappedFile {
  public:
    PosixMappedFile(const std::uint8_t* data, std::size_t size) : MappedFile(data, size) {}
    ~PosixMappedFile() override {
        if (data() != nullptr) ::munmap(const_cast<std::uint8_t*>(data()), size());
    }
};

class PosixWritableFile final : public WritableFile {
  public:
    PosixWritableFile(Descriptor descriptor, fs::path file)
        : descriptor_(std::move(descriptor)), file_(std::move(file)) {}

    void append(std::string_view bytes) override {
        if (descriptor_.get() < 0) throw FileError("couldn't write to a closed file", file_, EBADF);
        while (!bytes.empty()) {
            const ssize_t count = ::write(descriptor_.get(), bytes.data(), bytes.size());
            if (count < 0) {
                if (errno == EINTR) continue;
                throw FileError("couldn't write", file_, errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(count));
        }
    }

    void close() override {
        if (descriptor_.get() < 0) throw FileError("couldn't close a closed file", file_, EBADF);
        const int fd = descriptor_.release();
        // Some file systems (NFS, a full quota) report a failed write only when the file is closed.
        if (::close(fd) != 0 && errno != EINTR) throw FileError("couldn't close", file_, errno);
    }

  private:
    Descriptor descriptor_;
    fs::path file_;
};

std::unique_ptr<WritableFile> openForWriting(const fs::path& file, int flags, mode_t permissions) {
    int fd;
    do {
        fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, permissions);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw FileError("couldn't create", file, errno);
    return std::make_unique<PosixWritableFile>(Descriptor(fd), file);
}

// Creates `folder` and its missing parents with `permissions` (less the umask).
void makeFolders(const fs::path& folder, mode_t permissions) {
    fs::path partial;
    for (const auto& component : folder) {
        partial /= component;
        if (::mkdir(partial.c_str(), permissions) == 0) continue;
        const int error = errno;
        // A folder that exists (made meanwhile by someone else too) is fine, whatever mkdir reported for
        // it (EEXIST, or EACCES or EROFS where its parent cannot be written).
        struct stat info {};
        if (::stat(partial.c_str(), &info) == 0) {
            if (S_ISDIR(info.st_mode)) continue;
            throw FileError("couldn't create the folder", partial, ENOTDIR);
        }
        throw FileError("couldn't create the folder", partial, error);
    }
}

FileStatus describe(const struct stat& info) {
    FileStatus status;
    status.permissions = static_cast<std::uint32_t>(info.st_mode & 07777);
    if (S_ISREG(info.st_mode)) {
        status.type = FileType::regular;
        status.size = static_cast<std::uint64_t>(info.st_size);
    } else if (S_ISDIR(info.st_mode)) {
        status.type = FileType::directory;
    } else if (S_ISLNK(info.st_mode)) {
        status.type = FileType::symlink;
    } else {
        status.type = FileType::other;
    }
    return status;
}

FileStatus statusOf(const fs::path& path, bool followLinks) {
    struct stat info {};
    const int result = followLinks ? ::stat(path.c_str(), &info) : ::lstat(path.c_str(), &info);
    if (result == 0) return describe(info);
    if (errno == ENOENT || errno == ENOTDIR) return {};
    throw FileError("couldn't inspect", path, errno);
}

class PosixFileSystem final : public FileSystem {
  public:
    std::string readFile(const fs::path& file, std::size_t limit) const override {
        return readWhole(openRegular(file), file, limit);
    }

    std::string readFileWithoutFollowing(const fs::path& file, std::size_t limit) const override {
        return readWhole(openRegular(file, O_NOFOLLOW), file, limit);
    }

    std::unique_ptr<SequentialFile> openSequential(const fs::path& file) const override {
        return std::make_unique<PosixSequentialFile>(openRegular(file).descriptor, file);
    }

    std::shared_ptr<const MappedFile> map(const fs::path& file) const override {
        OpenedFile opened = openRegular(file);
        if (opened.size > SIZE_MAX) throw FileError("couldn't map", file, EFBIG);
        const auto size = static_cast<std::size_t>(opened.size);
        if (size == 0) return std::make_shared<PosixMappedFile>(nullptr, 0);  // mmap refuses a length of 0
        void* base = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, opened.descriptor.get(), 0);
        if (base == MAP_FAILED) throw FileError("couldn't map", file, errno);
        // The mapping keeps the file's pages reachable after the descriptor is closed.
        return std::make_shared<PosixMappedFile>(static_cast<const std::uint8_t*>(base), size);
    }

    std::unique_ptr<WritableFile> createFile(const fs::path& file) const override {
        return openForWriting(file, O_TRUNC, 0666);
    }

    std::unique_ptr<WritableFile> createNewFile(const fs::path& file) const override {
        // O_EXCL also refuses a symbolic link, dangling or not.
        return openForWriting(file, O_EXCL, 0600);
    }

    void moveWithoutReplacing(const fs::path& from, const fs::path& to) const override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return;
        const int error = errno;
        if (error != EINVAL) throw FileError("couldn't move into place", to, error);
        if (statusOf(to, false).exists()) throw FileError("couldn't move into place", to, EEXIST);
        if (::rename(from.c_str(), to.c_str()) != 0) throw FileError("couldn't move into place", to, errno);
    }

    void moveReplacing(const fs::path& from, const fs::path& to) const override {
        if (::rename(from.c_str(), to.c_str()) != 0) throw FileError("couldn't move into place", to, errno);
    }

    void copyFile(const fs::path& from, const fs::path& to) const override {
        // std::filesystem copies through the kernel (copy_file_range, sendfile) and keeps the permission
        // bits.
        std::error_code error;
        fs::copy_file(from, to, fs::copy_options::none, error);
        if (error) throw FileError("couldn't copy to " + to.string(), from, error.value());
    }

    std::error_code removeAll(const fs::path& path) const noexcept override {
        std::error_code error;
        fs::remove_all(path, error);
        return error;
    }

    void createFolders(const fs::path& folder) const override { makeFolders(folder, 0777); }

    void createPrivateFolder(const fs::path& folder) const override { makeFolders(folder, 0700); }

    Hardening harden(const fs::path& file) const noexcept override {
        Hardening result;
        if (::chmod(file.c_str(), 0600) != 0)
            result.permissions = std::error_code(errno, std::generic_category());
        try {
            setExcludedFromBackup(file);
        } catch (const std::system_error& error) {
            result.backupExclusion = error.code();
        }
        return result;
    }

    void excludeFromBackup(const fs::path& path) const override { setExcludedFromBackup(path); }

    FileStatus status(const fs::path& path) const override { return statusOf(path, true); }

    FileStatus linkStatus(const fs::path& path) const override { return statusOf(path, false); }

    bool isReadable(const fs::path& path) const noexcept override {
        return ::access(path.c_str(), R_OK) == 0;
    }
};

}  // namespace

const FileSystem& system() {
    static const PosixFileSystem instance;
    return instance;
}

}  // namespace nimbret::files
