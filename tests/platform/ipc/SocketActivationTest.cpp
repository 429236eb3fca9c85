/*
 * Runs takeActivatedSocket against environments and descriptors set up by hand. The first test
 * calls it in the test process itself with values that hand over nothing, the second in a forked
 * child whose descriptor 3 is not a socket. The environment belongs to the whole process, so the
 * cases of the first test depend on each call clearing what the last one set.
 */
#include "platform/ipc/SocketActivation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/ipc/IpcError.h"

namespace nimbret::ipc {
namespace {

TEST(SocketActivation, NothingPassedToThisProcessIsTakenAndTheVariablesGo) {
    const std::string self = std::to_string(::getpid());
    struct Case {
        const char* name;
        const char* pid;
        const char* fds;
    };
    const Case cases[] = {
        {"meant for another process", "1", "1"},
        {"no descriptors", self.c_str(), "0"},
        {"not a number", self.c_str(), "one"},
        {"nothing set", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // A null leaves the variable as it is, so "nothing set" holds for the last case because
        // the previous call removed both variables.
        if (c.pid) ::setenv("LISTEN_PID", c.pid, 1);
        if (c.fds) ::setenv("LISTEN_FDS", c.fds, 1);
        ::setenv("LISTEN_FDNAMES", "engine", 1);
        EXPECT_FALSE(takeActivatedSocket()) << c.name;
        for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) {
            EXPECT_EQ(::getenv(name), nullptr) << c.name << ": " << name;
        }
    }
}

TEST(SocketActivation, APassedDescriptorThatIsNoListeningSocketIsRefused) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child changes descriptor 3 and the environment without touching the test runner.
    // LISTEN_PID has to be its own id, which exists only after the fork.
    if (child == 0) {
        int file = ::open("/dev/null", O_RDONLY);
        if (file < 0 || ::dup2(file, 3) != 3) ::_exit(10);
        ::setenv("LISTEN_PID", std::to_string(::getpid()).c_str(), 1);
        ::setenv("LISTEN_FDS", "1", 1);
        // The exit code carries the result to the parent: 0 for the expected IpcError, 10 for
        // failed setup, 11 for no exception. _exit skips the exit handlers inherited from the test
        // runner.
        try {
            takeActivatedSocket();
        } catch (const IpcError&) {
            ::_exit(0);
        }
        ::_exit(11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // WEXITSTATUS has a meaning only after a normal exit, so a child killed by a signal stops the
    // test here.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace nimbret::ipc
