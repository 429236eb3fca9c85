#include "platform/sandbox/Landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <system_error>

// Older kernel headers stop before the third ABI; its one new right has this stable value.
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif

namespace nimbret::sandbox {

namespace {

#ifdef LANDLOCK_SCOPE_SIGNAL
using RulesetAttributes = landlock_ruleset_attr;
#else
// Kernel headers older than the sixth ABI lack the rule set's later fields and the scopes. The kernel reads
// the structure up to the size it is given and requires any field it does not know to be zero, so this
// layout of the sixth ABI serves older kernels too; the values are the kernel's stable ones.
struct RulesetAttributes {
    __u64 handled_access_fs;
    __u64 handled_access_net;
    __u64 scoped;
};
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

// The first ABI that scopes abstract Unix sockets and signals.
constexpr long kScopingABI = 6;

constexpr std::uint64_t kFileRights = LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_WRITE_FILE |
                                      LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_TRUNCATE;

constexpr std::uint64_t kReadRights =
    LANDLOCK_ACCESS_FS_EXECUTE | LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR;

// Every right of the first ABI; later ABIs add one right each that this build knows.
constexpr std::uint64_t kFirstABIRights =
    kReadRights | LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

std::size_t threadCount() {
    std::size_t count = 0;
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++count;
    }
    return count;
}

class Descriptor {
  public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

  private:
    int fd_;
};

void allow(int ruleset, const std::filesystem::path& path, std::uint64_t rights) {
    Descriptor target(::open(path.c_str(), O_PATH | O_CLOEXEC));
    if (target.get() < 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == EACCES) return;
        fail("opening a sandbox path");
    }
    struct stat info {};
    if (::fstat(target.get(), &info) != 0) fail("reading a sandbox path");
    landlock_path_beneath_attr rule{};
    rule.allowed_access = S_ISDIR(info.st_mode) ? rights : rights & kFileRights;
    rule.parent_fd = target.get();
    if (rule.allowed_access == 0) return;
    if (::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0) != 0) {
        fail("adding a sandbox rule");
    }
}

}  // namespace

LandlockOutcome restrictWithLandlock(const FileSystemRules& rules) {
    if (threadCount() > 1)
        throw std::logic_error("the file system can only be restricted before other threads start");
    long abi = ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 1) {
        if (errno == ENOSYS || errno == EOPNOTSUPP) return {};
        fail("asking for the Landlock version");
    }
    if (abi < rules.requiredABI) return {.abi = int(abi)};
    std::uint64_t handled = kFirstABIRights;
    if (abi >= 2) handled |= LANDLOCK_ACCESS_FS_REFER;
    if (abi >= 3) handled |= LANDLOCK_ACCESS_FS_TRUNCATE;
    const bool scoped = abi >= kScopingABI;
    RulesetAttributes attributes{};
    attributes.handled_access_fs = handled;
    if (scoped) attributes.scoped = LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL;
    Descriptor ruleset(int(::syscall(SYS_landlock_create_ruleset, &attributes, sizeof attributes, 0)));
    if (ruleset.get() < 0) fail("creating the Landlock rule set");
    for (const auto& path : rules.readOnly) allow(ruleset.get(), path, kReadRights);
    for (const auto& path : rules.readWrite) allow(ruleset.get(), path, handled);
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) fail("setting no-new-privileges");
    if (::syscall(SYS_landlock_restrict_self, ruleset.get(), 0) != 0) fail("restricting the process");
    return {.abi = int(abi), .applied = true, .scoped = scoped};
}

}  // namespace nimbret::sandbox
