#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>

#include "tools/nimbretctl/CommandLine.h"
#include "tools/nimbretctl/ServiceClients.h"

namespace nimbret::ctl {

// The exit statuses of the command line.
inline constexpr int exitSuccess = 0;
// A service that can't be reached, refuses, answers with an error, or an installation that failed.
inline constexpr int exitFailure = 1;
// A command line that can't be used.
inline constexpr int exitUsage = 2;

// Runs parsed commands against the services: prints each reply on `out` (JSON, or a table when asked), each
// error and progress line on `err`, and tells the exit status.
class CommandRunner {
  public:
    struct Options {
        // How often a wait asks for the status again.
        std::chrono::milliseconds pollInterval{500};
        // Sleeps between polls; injected by tests.
        std::function<void(std::chrono::milliseconds)> sleep{};
    };

    CommandRunner(ServiceCaller& services, std::ostream& out, std::ostream& err, Options options);

    // One invocation of the request or help kind.
    int run(const Invocation& invocation);

    // The session mode: each line of `in` is a command line of its own (blank lines are skipped), run over
    // the same connections; a line that fails is reported and the session goes on. Ends at the end of `in`;
    // the status is exitSuccess when every line succeeded, else exitFailure.
    int runSession(std::istream& in, bool pretty, const Surroundings& surroundings);

  private:
    int send(const Request& request, bool pretty);
    // Polls until what `request` asked to wait for has happened and returns the last status; nothing when
    // the wait ended in a failure, which it has reported.
    std::optional<std::string> waitFor(const Request& request,
                                       const std::optional<std::string>& statusBefore);
    // The service's status, or nothing when it answered with an error, which is reported.
    std::optional<std::string> poll(const Request& request);
    // Reports a service's error, with what to do about it when that is known.
    void failed(const std::string& error);
    void progress(const std::string& line);

    ServiceCaller& services_;
    std::ostream& out_;
    std::ostream& err_;
    Options options_;
    std::string lastProgress_;
};

}  // namespace nimbret::ctl
