/*
 * Checks that a ServiceConnection starts its service when nobody is listening, and explains itself
 * when that fails. The OnDemand fixture gives each test its own runtime folder and a helper
 * executable that adds a line with its process id to the starts file. The tests compare that file
 * with the ids the service reports over the connection, which shows how many processes ran and
 * which one answered.
 */
#include "platform/ipc/ServiceConnection.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/files/Paths.h"
#include "platform/ipc/IpcError.h"
#include "platform/ipc/RuntimeFolder.h"
#include "platform/ipc/ScopedRuntimeDirectory.h"
#include "platform/ipc/TestObjects.h"
#include "platform/ipc/UnixSocket.h"
#include "support/WaitUntil.h"

namespace nimbret::ipc {
namespace {

namespace fs = std::filesystem;
using namespace ipc::testsupport;
using nimbret::testsupport::waitUntil;

constexpr const char* kIdentifier = "org.nimbret.test.ondemand";

// A file that doesn't exist yet gives an empty list, meaning no start.
std::vector<std::string> lines(const fs::path& file) {
    std::vector<std::string> all;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
}

// Whether the socket at `path` is left with nobody listening.
bool abandoned(const fs::path& path) {
    // A socket file without a listener gives ECONNREFUSED. A missing file gives a different error,
    // so this also requires the file to be there still.
    int error = 0;
    return !connectTo(path, error) && error == ECONNREFUSED;
}

struct OnDemand : ::testing::Test {
    // The order of the members matters: starts is built from runtime and options from starts, and
    // the environment must point at the folder before a service is started.
    ScopedRuntimeDirectory runtime;
    fs::path starts = runtime.path() / "starts";
    ServiceConnection::Options options{
        .identifier = kIdentifier,
        .executable = files::executableDirectory() / "ipc_test_service",
        .arguments = {kIdentifier, starts.string()},
        .startTimeout = std::chrono::seconds(60),
    };
};

TEST_F(OnDemand, ClientsArrivingTogetherStartTheServiceOnce) {
    constexpr int kClients = 6;
    // Sized in advance so that each thread writes only its own element and needs no lock.
    std::vector<std::unique_ptr<ServiceConnection>> connections(kClients);
    std::vector<std::string> pids(kClients);
    {
        // The jthreads join at the end of this scope, so all results are complete before they are
        // read.
        std::vector<std::jthread> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.emplace_back([&, i] {
                connections[i] = std::make_unique<ServiceConnection>(options);
                connections[i]->resume();
                // A failed call leaves an empty id, which the comparison of the sets then shows.
                auto data = connections[i]->callAndWait("pid", {}).data.value_or(Bytes{});
                pids[i] = std::string(data.begin(), data.end());
            });
        }
    }
    ASSERT_EQ(lines(starts).size(), 1u);
    EXPECT_EQ(std::set<std::string>(pids.begin(), pids.end()), std::set<std::string>{lines(starts)[0]});

    // The service ends with its first connection and leaves its socket file behind; the next client starts a
    // new one all the same.
    connections.clear();
    // Connecting before the old process has stopped listening could reach it instead of starting a
    // new one.
    ASSERT_TRUE(waitUntil([&] { return abandoned(serviceSocketPath(kIdentifier)); }));
    ServiceConnection again(options);
    again.resume();
    auto data = again.callAndWait("pid", {}).data;
    ASSERT_TRUE(data);
    EXPECT_NE(std::string(data->begin(), data->end()), pids[0]);
    EXPECT_EQ(lines(starts).size(), 2u);
}

TEST_F(OnDemand, AServiceThatCannotRunIsReportedClearly) {
    struct Case {
        const char* name;
        fs::path executable;
        std::vector<std::string> arguments;
        const char* message;
    };
    // An empty executable means there is nothing to start. /bin/true starts properly but exits
    // without listening, which is reported apart from a failed start and without using up the long
    // timeout.
    const std::vector<Case> cases = {
        {"not running, nothing to start", "", {}, "is not running"},
        {"missing executable", runtime.path() / "absent", {}, "Couldn't start"},
        {"ends at once", "/bin/true", {}, "ended before it accepted connections"},
    };
    for (const auto& c : cases) {
        auto attempt = options;
        attempt.executable = c.executable;
        attempt.arguments = c.arguments;
        // Connecting happens in the constructor, so no resume or call is needed to see the
        // failure. The message must name both the cause and the service.
        try {
            ServiceConnection connection(attempt);
            ADD_FAILURE() << c.name << ": connected";
        } catch (const IpcError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos)
                << c.name << ": " << error.what();
            EXPECT_NE(std::string(error.what()).find(kIdentifier), std::string::npos)
                << c.name << ": " << error.what();
        }
    }
}

TEST_F(OnDemand, AServiceThatNeverListensTimesOut) {
    auto attempt = options;
    // Sleeping for a second outlasts the 200 ms limit, so the wait ends by timeout and not because
    // the process ended.
    attempt.executable = "/bin/sleep";
    attempt.arguments = {"1"};  // ends soon after: it keeps the test's standard error open
    attempt.startTimeout = std::chrono::milliseconds(200);
    EXPECT_THROW(ServiceConnection connection(attempt), IpcError);
}

}  // namespace
}  // namespace nimbret::ipc
