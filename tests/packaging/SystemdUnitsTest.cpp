// The systemd user units as scripts/install-user-services fills them in, with this build's executables:
// systemd-analyze finds nothing to object to in them, and rates the services' exposure low, since they keep
// the sandboxing settings a user manager offers. Skipped where systemd-analyze is missing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files/Paths.h"
#include "support/ProgramRun.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "");
    for (std::string folder; std::getline(folders, folder, ':');) {
        const auto candidate = fs::path(folder) / program;
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

TEST(SystemdUnits, VerifyAndKeepTheServicesExposureLow) {
    const auto analyze = onPath("systemd-analyze");
    if (!analyze) GTEST_SKIP() << "systemd-analyze is missing";
    const fs::path bin = files::executableDirectory();
    for (const char* service : {"NimbretEngine", "NimbretDownloader"}) {
        if (!fs::exists(bin / service)) GTEST_SKIP() << "this build has no " << service;
    }
    testsupport::TemporaryFolder root;
    const auto units = root / "units", runtime = root / "runtime";
    fs::create_directories(units);
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // As the installation script fills them in.
    const std::map<std::string, std::string> values = {{"@BIN_DIR@", bin.string()},
                                                       {"@ENGINE_ID@", "test.nimbret.engine"},
                                                       {"@DOWNLOADER_ID@", "test.nimbret.downloader"}};
    std::vector<std::string> installed;
    for (const auto& entry : fs::directory_iterator(NIMBRET_UNITS_DIR)) {
        std::ostringstream text;
        text << std::ifstream(entry.path()).rdbuf();
        std::string unit = text.str();
        for (const auto& [name, value] : values) {
            for (std::size_t at; (at = unit.find(name)) != std::string::npos;)
                unit.replace(at, name.size(), value);
        }
        installed.push_back(root.write("units/" + entry.path().filename().string(), unit).string());
    }
    ASSERT_EQ(installed.size(), 4u);
    // The user manager's settings need a runtime folder, which a test machine may not have.
    const std::map<std::string, std::string> environment = {{"XDG_RUNTIME_DIR", runtime.string()},
                                                            {"SYSTEMD_COLORS", "0"}};

    std::vector<std::string> verify{"--user", "verify"};
    verify.insert(verify.end(), installed.begin(), installed.end());
    const auto verified = testsupport::runProgram(*analyze, verify, "", environment, true);
    EXPECT_EQ(verified.exitStatus, 0) << verified.out;
    EXPECT_EQ(verified.out, "") << "a setting the user manager ignores or refuses";

    // 0 is the least exposure, 10 the most; without sandboxing settings the services rate about 9.
    const std::regex overall(R"(Overall exposure level for (\S+): (\d+\.\d))");
    for (const char* service : {"nimbret-engine.service", "nimbret-downloader.service"}) {
        const auto rated = testsupport::runProgram(
            *analyze, {"--user", "security", "--offline=true", (units / service).string()}, "", environment,
            true);
        std::smatch level;
        ASSERT_TRUE(std::regex_search(rated.out, level, overall)) << rated.out;
        EXPECT_LE(std::stod(level[2]), 2.5) << service << "\n" << rated.out;
    }
}

}  // namespace
}  // namespace nimbret
