// nimbretctl's model commands against the real download service, which the command starts on demand from
// beside itself, with runtime and data folders of the test's own. The build's catalogue is never reached (the
// default one does not resolve), so an installation either finds the model installed or fails.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretCore/embedding/ModelDescriptor.h"
#include "NimbretCore/embedding/ModelDownloadStatus.h"
#include "platform/files/Paths.h"
#include "platform/ipc/RuntimeFolder.h"
#include "platform/ipc/ScopedRuntimeDirectory.h"
#include "platform/ipc/UnixSocket.h"
#include "platform/json/Json.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"
#include "tools/nimbretctl/CtlProcess.h"

namespace nimbret::ctl {
namespace {

using Phase = ModelDownloadStatus::Phase;
using nimbret::testsupport::waitUntil;

class NimbretctlModelTest : public ::testing::Test {
  protected:
    // Runs nimbretctl, then waits until the service it started has ended with its connection, so that the
    // next run starts a fresh one.
    testsupport::CtlRun model(const std::vector<std::string>& arguments) {
        auto run = testsupport::runCtl(arguments, "", {{"XDG_DATA_HOME", data_.path().string()}});
        const auto socket = ipc::serviceSocketPath(ModelAssets::downloaderID());
        EXPECT_TRUE(waitUntil([&] {
            int error = 0;
            return !ipc::connectTo(socket, error);
        }));
        return run;
    }

    static std::string expected(Phase phase, std::int64_t received) {
        return json::encodeText(
            ModelDownloadStatus(phase, received, ModelDescriptor::bundled().totalBytes()));
    }

    nimbret::testsupport::TemporaryFolder data_;
    ipc::testsupport::ScopedRuntimeDirectory runtime_;
};

TEST_F(NimbretctlModelTest, StatusInstallAndRetryReportTheInstallersStatus) {
    const auto status = model({"model", "status"});
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    EXPECT_EQ(status.out, expected(Phase::waiting, 0) + "\n");

    // An installation holds the connection until it has ended, with or without --wait (the service ends
    // with its connection): here it fails, and its error is the command's one output.
    for (const std::vector<std::string>& arguments : {std::vector<std::string>{"model", "install"},
                                                      std::vector<std::string>{"model", "retry", "--wait"}}) {
        SCOPED_TRACE(arguments[1]);
        const auto failed = model(arguments);
        EXPECT_EQ(failed.exitStatus, 1);
        EXPECT_EQ(failed.out, "");
        EXPECT_NE(failed.err.find("nimbretctl: Couldn't finish downloading the on-device model. "),
                  std::string::npos)
            << failed.err;
    }
}

TEST_F(NimbretctlModelTest, HelpAndVersionAnswerWithoutStartingAService) {
    const auto downloader = files::executableDirectory() / "NimbretDownloader";
    const auto ctl = files::executableDirectory() / "nimbretctl";
    const std::vector<std::tuple<std::filesystem::path, std::string, std::string>> cases{
        {downloader, "--help", "Usage: NimbretDownloader [--help | --version]\n"},
        {downloader, "--version", "NimbretDownloader "},
        {ctl, "--version", "nimbretctl "},
        {ctl, "--help", "Usage: nimbretctl "},
    };
    for (const auto& [executable, argument, start] : cases) {
        SCOPED_TRACE(executable.filename().string() + " " + argument);
        const auto run = testsupport::runCtl({argument}, "", {}, executable);
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind(start, 0), 0u) << run.out;
    }
    int error = 0;
    EXPECT_FALSE(ipc::connectTo(ipc::serviceSocketPath(ModelAssets::downloaderID()), error));
}

TEST_F(NimbretctlModelTest, CommandsBackToBackEachReachAServiceThatAnswers) {
    // Each run ends its service with its connection; the next one must not reach it while it ends.
    for (int run = 1; run <= 8; ++run) {
        const auto status =
            testsupport::runCtl({"model", "status"}, "", {{"XDG_DATA_HOME", data_.path().string()}});
        EXPECT_EQ(status.exitStatus, 0) << "run " << run << ": " << status.err;
        EXPECT_EQ(status.out, expected(Phase::waiting, 0) + "\n") << "run " << run;
    }
}

TEST_F(NimbretctlModelTest, WaitingForAnInstalledModelEndsReady) {
    // An installed model as the engine checks it: the marker and every file at its size (sparse here).
    const auto descriptor = ModelDescriptor::bundled();
    const auto folder = data_.path() / ModelAssets::downloaderID() / "Nimbret" / "Models" / descriptor.id;
    std::filesystem::create_directories(folder);
    for (const auto& file : descriptor.files) {
        std::ofstream(folder / file.name).close();
        std::filesystem::resize_file(folder / file.name, static_cast<std::uintmax_t>(file.size));
    }
    std::ofstream(folder / "verified.json") << json::encodeText(descriptor);

    const auto ready = model({"--pretty", "model", "install", "--wait"});
    EXPECT_EQ(ready.exitStatus, 0) << ready.err;
    EXPECT_EQ(ready.out.rfind("phase     ready\n", 0), 0u) << ready.out;
}

}  // namespace
}  // namespace nimbret::ctl
