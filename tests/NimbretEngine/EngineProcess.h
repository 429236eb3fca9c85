#pragma once

// The engine executable as the app meets it, for the process tests: started with its own data and runtime
// folders, reached over its service socket, and watched until it ends.

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/client/EngineXPCProxy.h"
#include "NimbretCore/engine/EngineXPC.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/RuntimeFolder.h"
#include "platform/ipc/ServiceConnection.h"
#include "support/WaitUntil.h"

namespace nimbret::testsupport {

// One run of an engine executable. The data home (XDG_DATA_HOME) and the runtime folder (XDG_RUNTIME_DIR)
// are this process's, which the test points at its own folders first; the log goes to `log`. A process that
// is still running when the object ends is killed.
class EngineProcess {
  public:
    EngineProcess(const std::filesystem::path& executable, const std::filesystem::path& log) {
        ::setenv("NIMBRET_LOG_FILE", log.c_str(), 1);
        // Without the OpenMP settings this test process itself started with: the engine sets them for
        // itself, as it must when the app starts it.
        std::vector<std::string> variables;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            const std::string_view text(*variable);
            if (!text.starts_with("OMP_WAIT_POLICY=") && !text.starts_with("GOMP_SPINCOUNT="))
                variables.emplace_back(text);
        }
        std::vector<char*> environment;
        for (std::string& variable : variables) environment.push_back(variable.data());
        environment.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execle(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr), environment.data());
            ::_exit(127);
        }
        ::unsetenv("NIMBRET_LOG_FILE");
        socket_ = ipc::serviceSocketPath(engineServiceID());
    }
    ~EngineProcess() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    EngineProcess(const EngineProcess&) = delete;
    EngineProcess& operator=(const EngineProcess&) = delete;

    pid_t pid() const { return pid_; }
    const std::filesystem::path& socket() const { return socket_; }

    // Waits until the engine listens; false when it ended first.
    bool listening() {
        return waitUntil([&] { return std::filesystem::exists(socket_) || ended(); }) && !ended();
    }

    // Whether the process has ended; its wait status is then in status().
    bool ended() {
        if (status_) return true;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
        status_ = status;
        return true;
    }

    // Waits for the end and returns the exit status, or -1 when the process didn't exit normally.
    int exitStatus() {
        if (!waitUntil([&] { return ended(); })) return -1;
        return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
    }

  private:
    pid_t pid_ = -1;
    std::filesystem::path socket_;
    std::optional<int> status_;
};

// A client of the engine through the client library: a service connection and the EngineXPC proxy on it.
class EngineClient {
  public:
    EngineClient()
        : connection_(std::make_shared<ipc::ServiceConnection>(
              ipc::ServiceConnection::Options{.identifier = engineServiceID()})),
          proxy_(connection_) {
        connection_->resume();
    }

    ipc::Reply call(const std::string& method, const std::string& payload = "") {
        return proxy_.callAndWait(method, std::vector<std::uint8_t>(payload.begin(), payload.end()));
    }

    // The reply text of a call that must succeed; the error text otherwise, marked as such.
    std::string text(const std::string& method, const std::string& payload = "") {
        auto reply = call(method, payload);
        if (reply.error) return "error: " + *reply.error;
        return std::string(reply.data->begin(), reply.data->end());
    }

    void close() { connection_->invalidate(); }

  private:
    std::shared_ptr<ipc::ServiceConnection> connection_;
    EngineXPCProxy proxy_;
};

inline std::string fileText(const std::filesystem::path& file) {
    std::ostringstream text;
    text << std::ifstream(file).rdbuf();
    return text.str();
}

}  // namespace nimbret::testsupport
