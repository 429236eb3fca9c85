// The download service's sandbox, entered by the probe beside the test binaries as the service enters it:
// nothing of the home folder is read, nothing outside the container written and no capability kept, while a
// model of a loopback catalogue is still fetched, verified and installed into the container.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretCore/embedding/ModelDescriptor.h"
#include "NimbretCore/embedding/ModelDownloadStatus.h"
#include "platform/crypto/Sha256.h"
#include "platform/files/Paths.h"
#include "platform/ipc/ScopedRuntimeDirectory.h"
#include "platform/json/Json.h"
#include "support/HomeFolder.h"
#include "support/LoopbackHttpServer.h"
#include "support/TemporaryFolder.h"
#include "tools/nimbretctl/CtlProcess.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

// Exit status the probe uses when the kernel can't support its sandbox, which skips the test
// instead of failing it.
constexpr int kUnsupported = 77;

// Reads in binary so that the bytes compare exactly. A file that can't be opened yields an empty
// string, which shows up as a mismatch because both served files have content.
std::string contents(const fs::path& file) {
    std::ifstream stream(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

TEST(DownloaderSandbox, ReadsNoHomeFileWritesOnlyItsContainerAndStillInstallsAModel) {
#ifndef NIMBRET_ALLOW_LOOPBACK_HTTP
    GTEST_SKIP() << "built without plain HTTP to loopback addresses";
#endif
    testsupport::TemporaryFolder root;
    testsupport::HomeFolder home;
    ipc::testsupport::ScopedRuntimeDirectory runtime;
    // This process creates the marker itself, so a refusal to read it comes from the sandbox and
    // not from file ownership.
    const auto marker = home.path() / "marker.txt";
    std::ofstream(marker) << "not for the download service";
    const auto outside = root / "outside.txt";

    testsupport::LoopbackHttpServer catalogue;
    const std::string id = "sandboxed-model";
    ModelDescriptor descriptor{id, *URL::parse(catalogue.url("/models/" + id + "/")), {}};
    const std::vector<std::pair<std::string, std::string>> files = {
        {"config.json", R"({"hidden_size": 8})"}, {"model.safetensors", std::string(300'000, 'w')}};
    // Size and digest are taken from the very bytes served, so the download can pass verification.
    // The sizes are 18 and 300,000 bytes, 300,018 in total.
    for (const auto& [name, bytes] : files) {
        catalogue.serve("/models/" + id + "/" + name, bytes);
        descriptor.files.push_back({name, std::int64_t(bytes.size()), hexDigest(Sha256::of(bytes))});
    }
    const auto descriptorFile = root.write("model-download.json", json::encodeText(descriptor));

    // The probe takes the catalogue, the descriptor, the file to try reading and the file to try
    // writing, in that order. XDG_DATA_HOME puts its container under this test's own folder.
    const auto run = ctl::testsupport::runCtl(
        {catalogue.url("/models/"), descriptorFile.string(), marker.string(), outside.string()}, "",
        {{"XDG_DATA_HOME", (root / "data").string()}},
        files::executableDirectory() / "downloader_sandbox_probe");
    // Has to precede the assertion below, which would report the unsupported kernel as a failure.
    if (run.exitStatus == kUnsupported) GTEST_SKIP() << "the kernel lacks Landlock's second ABI or seccomp";
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const auto total = descriptor.totalBytes();
    EXPECT_EQ(run.out,
              "read: Permission denied\nwrite: Permission denied\ncapabilities: none\ninstall: " +
                  json::encodeText(ModelDownloadStatus(ModelDownloadStatus::Phase::ready, total, total)) +
                  "\n");
    // Checked from outside the sandbox, so the result doesn't rest on the probe's own report.
    EXPECT_FALSE(fs::exists(outside));
    const auto model = root / "data" / ModelAssets::downloaderID() / "Nimbret" / "Models" / id;
    for (const auto& [name, bytes] : files) EXPECT_EQ(contents(model / name), bytes) << name;
}

}  // namespace
}  // namespace nimbret
