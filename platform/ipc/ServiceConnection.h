#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/ipc/Connection.h"
#include "platform/system/UniqueFd.h"

namespace nimbret::ipc {

// The client's connection to a service, found by its identifier (serviceSocketPath). When nothing listens
// there and an executable is named, the service is started on demand, as a launcher would: under the
// service's lock file (serviceLockPath), so that clients arriving together start it once; in a session of its
// own, with standard input and output on /dev/null, standard error and the environment inherited; and waited
// for until its socket accepts connections.
//
// The service must run as the client's effective user; a socket whose listener runs as another user is
// refused. The connection starts unresumed, like any Connection.
class ServiceConnection : public Connection {
  public:
    struct Options {
        std::string identifier;
        // The executable to start when the service is not running; empty: never start it.
        std::filesystem::path executable{};
        std::vector<std::string> arguments{};
        // How long a started service may take to listen.
        std::chrono::milliseconds startTimeout{30'000};
    };

    // Connects, starting the service when needed. Throws IpcError with a sentence for the user when the
    // service is not running and can't be started, ends before it listens, doesn't listen in time, or can't
    // be reached or trusted.
    explicit ServiceConnection(const Options& options);

    const std::string& identifier() const { return identifier_; }

    // Waits until the service that this connection started has ended, at most `timeout`; true when it has
    // (or when the connection found the service running and started none). A service that ends with its
    // connection still accepts connections while it ends, which it then drops: a client waits for it before
    // it connects again, so that the next connection reaches a fresh service.
    bool waitForStartedService(std::chrono::milliseconds timeout) const;

  private:
    struct Connected {
        UniqueFd socket;
        UniqueFd started;  // the started service's process descriptor; none when it was running
    };
    static Connected connectStartingOnDemand(const Options& options);
    ServiceConnection(Connected connected, std::string identifier);

    std::string identifier_;
    UniqueFd started_;
};

}  // namespace nimbret::ipc
