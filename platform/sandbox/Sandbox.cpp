/*
 * Puts the process under its restrictions in a fixed order: Landlock, the socket filter, then the
 * loss of capabilities. The outcomes of the first two are kept, logged where the kernel fell
 * short, and returned. An exception from a step skips the later ones and the logging.
 */
#include "platform/sandbox/Sandbox.h"

#include "platform/log/Log.h"

namespace nimbret::sandbox {

FileSystemRules withSystemFiles(FileSystemRules rules) {
    for (const char* path : {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/opt",
                             "/proc", "/sys", "/dev/urandom", "/dev/random", "/dev/zero"}) {
        rules.readOnly.emplace_back(path);
    }
    rules.readWrite.emplace_back("/dev/null");
    return rules;
}

SandboxOutcome enterSandbox(const SandboxRules& rules) {
    log::Logger log("sandbox");
    // Braced initialisers are evaluated left to right, so Landlock is applied before the socket
    // filter.
    SandboxOutcome outcome{restrictWithLandlock(rules.files), filterSockets(rules.sockets)};
    // Last: Landlock opens the folders of its rules with the rights the process was started with.
    dropCapabilities();
    // Tested from the widest gap to the narrowest, so at most one Landlock message is logged.
    if (outcome.landlock.abi == 0) {
        log.error("The kernel has no Landlock; the file system stays unrestricted");
    } else if (!outcome.landlock.applied) {
        log.error(
            "The kernel's Landlock (ABI {}) is older than the ABI {} these rules need; the file system "
            "stays unrestricted",
            log::Public(outcome.landlock.abi), log::Public(rules.files.requiredABI));
    } else if (!outcome.landlock.scoped) {
        log.error(
            "The kernel's Landlock (ABI {}) has no scoping; signals and abstract Unix sockets reach "
            "other processes",
            log::Public(outcome.landlock.abi));
    }
    if (outcome.sockets == FilterOutcome::unsupported) {
        log.error("The kernel has no seccomp filters; sockets stay unrestricted");
    }
    return outcome;
}

}  // namespace nimbret::sandbox
