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

SandboxOutcome enterSandbox(const FileSystemRules& rules) {
    log::Logger log("sandbox");
    SandboxOutcome outcome{restrictFileSystem(rules), refuseNetworkSockets()};
    if (outcome.fileSystem == RestrictionOutcome::unsupported) {
        log.error("The kernel has no Landlock; the file system stays unrestricted");
    }
    if (outcome.network == FilterOutcome::unsupported) {
        log.error("The kernel has no seccomp filters; network sockets stay allowed");
    }
    return outcome;
}

}  // namespace nimbret::sandbox
