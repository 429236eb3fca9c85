// The download service as the app sees it: the executable started with its own runtime and data folders,
// sandboxed, called over its socket. Its catalogue is the build's, which these tests never reach (the default
// one never resolves), so an installation either finds the model installed or fails.

#include <gtest/gtest.h>

#include <linux/landlock.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <optional>
#include <string>

#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretCore/embedding/ModelDescriptor.h"
#include "NimbretCore/embedding/ModelDownloadStatus.h"
#include "NimbretCore/embedding/ModelDownloadXPC.h"
#include "downloads/ModelInstaller.h"
#include "platform/files/Paths.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/RuntimeFolder.h"
#include "platform/ipc/ScopedRuntimeDirectory.h"
#include "platform/ipc/UnixSocket.h"
#include "platform/json/Json.h"
#include "support/GoneLogReader.h"
#include "support/HomeFolder.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"
#include "tools/nimbretctl/CtlProcess.h"

namespace nimbret {
namespace {

using testsupport::waitUntil;
using Phase = ModelDownloadStatus::Phase;

// Starts a real service process for each test and talks to it over its socket. The data and
// runtime folders are temporary, so tests share no state and leave the user's own folders alone.
class DownloadServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Copied into a string at once, because the setenv() that follows may invalidate the
        // pointer getenv() returned. The variable is set before the fork so that the child
        // inherits it.
        if (const char* value = ::getenv("XDG_DATA_HOME")) savedDataHome_ = value;
        ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
        const auto executable = files::executableDirectory() / "NimbretDownloader";
        service_ = ::fork();
        // In the child, execl() returns only on failure. _exit() then ends the copy without
        // running the test program's exit handlers or flushing its buffers a second time.
        if (service_ == 0) {
            ::execl(executable.c_str(), executable.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        socket_ = ipc::serviceSocketPath(ModelAssets::downloaderID());
        // Waiting for either outcome lets a service that dies at start fail the test at once
        // instead of using up the whole timeout.
        ASSERT_TRUE(waitUntil([&] { return std::filesystem::exists(socket_) || exited(); }));
        ASSERT_FALSE(exited()) << "the service ended before it listened";
    }

    // Kills and reaps the service unless exited() has already reaped it, after which the process
    // id could belong to another process. The check for a positive id matters too: kill() with -1
    // would signal every process the user may signal.
    void TearDown() override {
        if (service_ > 0 && !exitStatus_) {
            ::kill(service_, SIGKILL);
            ::waitpid(service_, nullptr, 0);
        }
        if (savedDataHome_) {
            ::setenv("XDG_DATA_HOME", savedDataHome_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

    // Whether the service process has ended (its status is then in exitStatus_).
    bool exited() {
        // A process can be reaped only once, so the first status is kept and later calls answer
        // from it.
        if (exitStatus_) return true;
        int status = 0;
        // With WNOHANG, waitpid() returns 0 while the child is still running, which counts as not
        // ended.
        if (::waitpid(service_, &status, WNOHANG) != service_) return false;
        exitStatus_ = status;
        return true;
    }

    // Opens a new connection on each call, already resumed and ready for calls. The caller owns
    // it, and letting it go matters: the service ends when a connection closes.
    std::unique_ptr<ipc::Connection> connect() const {
        int error = 0;
        auto fd = ipc::connectTo(socket_, error);
        EXPECT_TRUE(fd) << std::strerror(error);
        auto connection = std::make_unique<ipc::Connection>(std::move(fd));
        connection->resume();
        return connection;
    }

    // The reply text of one call.
    static std::string call(ipc::Connection& connection, std::string_view method) {
        // An error reply fails the test and yields an empty string, so the caller's comparison
        // fails too.
        auto reply = connection.callAndWait(std::string(method), {});
        EXPECT_FALSE(reply.error) << *reply.error;
        return reply.data ? std::string(reply.data->begin(), reply.data->end()) : "";
    }

    static ModelDownloadStatus decode(const std::string& text) {
        return json::decodeText<ModelDownloadStatus>(text);
    }

    // Statuses are compared as encoded text, so a field that should be left out, such as the
    // error, shows up as a difference.
    static std::string expected(Phase phase, std::int64_t received) {
        return json::encodeText(ModelDownloadStatus(phase, received, total()));
    }

    static std::int64_t total() { return ModelDescriptor::bundled().totalBytes(); }

    // Waits until the installation has ended and returns the last status text.
    static std::string finished(ipc::Connection& connection) {
        // Polls the status method until the phase is ready or failed. The lambda writes to `text`,
        // so the value returned is the very reply that ended the wait.
        std::string text;
        EXPECT_TRUE(waitUntil([&] {
            text = call(connection, ModelDownloadXPC::statusMethod);
            auto phase = decode(text).phase;
            return phase == Phase::ready || phase == Phase::failed;
        }));
        return text;
    }

    // The folder named by the downloader's id inside XDG_DATA_HOME is the service's container;
    // models live below it, one folder per model id.
    std::filesystem::path modelsRoot() const {
        return data_.path() / ModelAssets::downloaderID() / "Nimbret" / "Models";
    }

    // An installed model in `folder` as the engine checks it: the marker and every file at its size (sparse
    // here).
    static void installModel(const std::filesystem::path& folder) {
        const auto descriptor = ModelDescriptor::bundled();
        std::filesystem::create_directories(folder);
        for (const auto& file : descriptor.files) {
            std::ofstream(folder / file.name).close();
            // Growing an empty file gives it the right size without writing its contents, so even
            // a large model costs almost no disk space or time.
            std::filesystem::resize_file(folder / file.name, static_cast<std::uintmax_t>(file.size));
        }
        std::ofstream(folder / "verified.json") << json::encodeText(descriptor);
    }

    // Whether the kernel's Landlock can keep the service to its files (its second ABI at least).
    static bool confinesFiles() {
        // With this flag, a null attribute and size 0, the call creates nothing and returns the
        // ABI version. A kernel without Landlock returns -1, which fails the comparison as well.
        return ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION) >= 2;
    }

    testsupport::TemporaryFolder data_;
    // Constructed before SetUp() runs, so the socket path computed there and the forked service
    // both use this runtime folder.
    ipc::testsupport::ScopedRuntimeDirectory runtime_;
    std::optional<std::string> savedDataHome_;
    std::filesystem::path socket_;
    pid_t service_ = -1;
    // Empty until exited() reaps the process. Tests must see exited() return true before they read
    // it.
    std::optional<int> exitStatus_;
};

TEST_F(DownloadServiceTest, ReportsWaitingWithTheWholeSizeBeforeAnyStart) {
    auto connection = connect();
    const auto text = call(*connection, ModelDownloadXPC::statusMethod);
    EXPECT_EQ(text, expected(Phase::waiting, 0));
    EXPECT_EQ(text.find("error"), std::string::npos);
}

// Start replies with verifying straight away and the outcome is read later from the status. After
// a failure another start returns the same failed text, while retry begins again and keeps the
// count of bytes received.
TEST_F(DownloadServiceTest, AFailedInstallationIsReportedInTheStatusAndStartsAgainOnlyOnRetry) {
    auto connection = connect();
    EXPECT_EQ(call(*connection, ModelDownloadXPC::startMethod), expected(Phase::verifying, 0));
    const auto failedText = finished(*connection);
    const auto failed = decode(failedText);
    ASSERT_EQ(failed.phase, Phase::failed);
    ASSERT_TRUE(failed.error);
    // rfind() with position 0 looks only at the beginning, so this tests for a prefix; the rest of
    // the message depends on how the download failed.
    EXPECT_EQ(failed.error->rfind("Couldn't finish downloading the on-device model. ", 0), 0u)
        << *failed.error;

    EXPECT_EQ(call(*connection, ModelDownloadXPC::startMethod), failedText);
    EXPECT_EQ(call(*connection, ModelDownloadXPC::retryMethod), expected(Phase::verifying, failed.received));
    EXPECT_EQ(decode(finished(*connection)).phase, Phase::failed);
}

// The model is in place before the first call, yet the status is still waiting: the service looks
// for it only on start. Once ready, neither start nor retry changes the reply.
TEST_F(DownloadServiceTest, TheFirstStartFindsAnInstalledModelAndReadyIsFinal) {
    installModel(modelsRoot() / ModelDescriptor::bundled().id);
    auto connection = connect();
    EXPECT_EQ(call(*connection, ModelDownloadXPC::statusMethod), expected(Phase::waiting, 0));
    EXPECT_EQ(call(*connection, ModelDownloadXPC::startMethod), expected(Phase::verifying, 0));
    const auto ready = finished(*connection);
    EXPECT_EQ(ready, expected(Phase::ready, total()));
    EXPECT_EQ(call(*connection, ModelDownloadXPC::startMethod), ready);
    EXPECT_EQ(call(*connection, ModelDownloadXPC::retryMethod), ready);
}

// The service is sandboxed from its start: links in its container lead it to nothing it may not reach.
TEST_F(DownloadServiceTest, AnInstalledModelInTheHomeFolderIsNotReadThroughALinkInTheContainer) {
    if (!confinesFiles()) GTEST_SKIP() << "the kernel has no Landlock of the second ABI";
    testsupport::HomeFolder home;
    // This is a complete installation, the same as in the test above, so the service would report
    // ready if it could follow the link.
    installModel(home.path() / "model");
    std::filesystem::create_directories(modelsRoot());
    std::filesystem::create_directory_symlink(home.path() / "model",
                                              modelsRoot() / ModelDescriptor::bundled().id);

    // Its marker unread, the model is fetched instead, which fails: the build's catalogue is never reached.
    auto connection = connect();
    EXPECT_EQ(call(*connection, ModelDownloadXPC::startMethod), expected(Phase::verifying, 0));
    EXPECT_EQ(decode(finished(*connection)).phase, Phase::failed);
}

TEST_F(DownloadServiceTest, NothingIsWrittenOutsideTheContainerThroughALinkInIt) {
    if (!confinesFiles()) GTEST_SKIP() << "the kernel has no Landlock of the second ABI";
    testsupport::TemporaryFolder outside;
    // The link takes the place of the Nimbret folder, one level above Models, so creating the
    // models folder would write into `outside`.
    std::filesystem::create_directory_symlink(outside.path(), modelsRoot().parent_path());

    auto connection = connect();
    EXPECT_EQ(call(*connection, ModelDownloadXPC::startMethod), expected(Phase::verifying, 0));
    const auto failed = decode(finished(*connection));
    // Comparing the optional with a string also fails if there is no error at all. The exact
    // reason shows that the write was denied and that the download did not fail for some other
    // cause.
    EXPECT_EQ(failed.error, std::string(ModelInstaller::failurePrefix) + "Permission denied.");
    EXPECT_TRUE(std::filesystem::is_empty(outside.path()));
}

TEST_F(DownloadServiceTest, AnUnknownMethodIsRefusedByName) {
    auto connection = connect();
    const auto reply = connection->callAndWait("cancelWithReply:", {});
    // A refused call carries an error and no data, which tells it apart from a call that succeeded
    // with an empty reply.
    EXPECT_FALSE(reply.data);
    EXPECT_EQ(reply.error, "Unknown method cancelWithReply:");
}

// Two connections are open and only the second is closed; the first, still open, does not keep the
// service alive. The exit must be a normal one with status 0.
TEST_F(DownloadServiceTest, ClosingAnyConnectionEndsTheService) {
    auto first = connect();
    auto second = connect();
    EXPECT_EQ(call(*first, ModelDownloadXPC::statusMethod), expected(Phase::waiting, 0));
    EXPECT_EQ(call(*second, ModelDownloadXPC::statusMethod), expected(Phase::waiting, 0));
    second->invalidate();
    ASSERT_TRUE(waitUntil([&] { return exited(); }));
    ASSERT_TRUE(WIFEXITED(*exitStatus_));
    EXPECT_EQ(WEXITSTATUS(*exitStatus_), 0);
}

TEST_F(DownloadServiceTest, ASecondServiceOnTheSameRuntimeFolderLeavesTheFirstRunning) {
    auto connection = connect();
    EXPECT_EQ(call(*connection, ModelDownloadXPC::statusMethod), expected(Phase::waiting, 0));
    // Runs the same executable to its end while the fixture's service still holds the socket. It
    // must exit with 1 and name that socket, and the first service must go on answering on its
    // existing connection.
    const auto second =
        ctl::testsupport::runCtl({}, "", {}, files::executableDirectory() / "NimbretDownloader");
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.err, "Couldn't listen on " + socket_.string() + ": the service is already running.\n");
    EXPECT_FALSE(exited()) << "the second service ended the first";
    EXPECT_EQ(call(*connection, ModelDownloadXPC::statusMethod), expected(Phase::waiting, 0));
}

// The service started with its log a pipe whose reader goes away.
class DownloadServiceWithoutLogReaderTest : public DownloadServiceTest {
  protected:
    // The variable is needed only across the fork: the child keeps its own copy, so it is removed
    // afterwards to keep it from the processes that later tests start.
    void SetUp() override {
        ::setenv("NIMBRET_LOG_FILE", log.path().c_str(), 1);
        DownloadServiceTest::SetUp();
        ::unsetenv("NIMBRET_LOG_FILE");
    }

    testsupport::GoneLogReader log;
};

TEST_F(DownloadServiceWithoutLogReaderTest, ALogWithoutReaderEndsNoService) {
    // The reader leaves only after the service is listening. From then on a write to the log
    // raises SIGPIPE, which ends a process by default, so a service that did not handle it would
    // die at its next log line.
    log.leave();
    // Logged as an error, and the end of a connection ends the service.
    testsupport::endInsideAFrame(socket_);
    ASSERT_TRUE(waitUntil([&] { return exited(); }));
    // WIFEXITED is false for a process killed by a signal, which separates the orderly end from a
    // death by SIGPIPE.
    EXPECT_TRUE(WIFEXITED(*exitStatus_) && WEXITSTATUS(*exitStatus_) == 0) << "ended by a signal";
}

// Does without the fixture, since this service is meant to stop before it listens. Copying the
// executable alone into an empty folder separates it from its resources, and the error must name
// that folder.
TEST(DownloadServiceStart, WithoutTheCoreResourceBundleTheServiceStopsWithTheBundleError) {
    testsupport::TemporaryFolder alone;
    const auto copy = alone / "NimbretDownloader";
    std::filesystem::copy_file(files::executableDirectory() / "NimbretDownloader", copy);
    const auto run = ctl::testsupport::runCtl({}, "", {}, copy);
    EXPECT_NE(run.exitStatus, 0);
    EXPECT_EQ(run.err.rfind("Fatal error: unable to find bundle named NimbretKit_NimbretCore in ", 0), 0u)
        << run.err;
    EXPECT_NE(run.err.find(alone.path().string()), std::string::npos) << run.err;
}

}  // namespace
}  // namespace nimbret
