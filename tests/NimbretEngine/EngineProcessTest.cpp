// NimbretEngine as the app runs it: a process with its own data, runtime and home folders, driven through
// the client library and nimbretctl. The model is a tiny random checkpoint of the real text model, installed
// as the download service leaves it, and named by the core resources beside a copy of the engine.

#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "NimbretCore/embedding/ModelAssets.h"
#include "NimbretCore/embedding/ModelDescriptor.h"
#include "NimbretCore/engine/EngineStatus.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "generated/BuildSettings.h"
#include "platform/files/Paths.h"
#include "platform/ipc/IpcError.h"
#include "platform/ipc/Message.h"
#include "platform/ipc/ScopedRuntimeDirectory.h"
#include "platform/ipc/UnixSocket.h"
#include "platform/json/Json.h"
#include "platform/system/LibraryThreads.h"
#include "support/FakeTowers.h"
#include "support/GoneLogReader.h"
#include "support/HomeFolder.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"
#include "tests/NimbretEngine/EngineProcess.h"
#include "tools/nimbretctl/CtlProcess.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using testsupport::EngineClient;
using testsupport::EngineProcess;
using testsupport::HomeFolder;
using testsupport::waitUntil;

const std::string kModelID = "embeddinggemma-2@local/d768/i280/hf";

// A tiny model and a copy of the engine whose core resources describe it, made once for all the tests.
class TinyModel {
  public:
    TinyModel() : descriptor_(make(folder_)) {}

    // The engine copy that loads this model once it is installed.
    fs::path engine() const { return folder_ / "bin" / "NimbretEngine"; }
    // The command line beside that copy, which starts it.
    fs::path ctl() const { return folder_ / "bin" / "nimbretctl"; }

    // Installs the model under `root` as the download service does: its files, then the marker.
    void install(const fs::path& root) const {
        const auto target = ModelAssets::folder(descriptor_, root);
        fs::create_directories(target);
        for (const auto& file : descriptor_.files)
            fs::copy_file(folder_ / "model" / file.name, target / file.name);
        std::ofstream(target / ModelAssets::markerName) << json::encodeText(descriptor_);
    }

  private:
    static ModelDescriptor make(const testsupport::TemporaryFolder& folder) {
        const auto model = folder / "model";
        auto config = testsupport::tinyTextConfiguration();
        config.vocabSize = 1024;
        testsupport::writeTextCheckpoint(model, config, testsupport::TextCheckpointOptions().withSeed(3));
        testsupport::writeModelTokenizer(model);
        ModelDescriptor descriptor{
            "tiny-engine-model",
            *URL::parse(std::string(ModelDescriptor::cataloguePrefix()) + "tiny-engine-model/"),
            {}};
        for (const auto& entry : fs::directory_iterator(model)) {
            const auto name = entry.path().filename().string();
            descriptor.files.push_back(
                {name, std::int64_t(fs::file_size(entry.path())), ModelAssets::checksum(entry.path())});
        }
        std::sort(descriptor.files.begin(), descriptor.files.end(),
                  [](const auto& a, const auto& b) { return a.name < b.name; });
        const auto bin = folder / "bin";
        fs::create_directories(bin / NIMBRET_RESOURCE_BUNDLE_NAME);
        fs::copy_file(files::executableDirectory() / "NimbretEngine", bin / "NimbretEngine");
        fs::copy_file(files::executableDirectory() / "nimbretctl", bin / "nimbretctl");
        std::ofstream(bin / NIMBRET_RESOURCE_BUNDLE_NAME / "model-download.json")
            << json::encodeText(descriptor);
        return descriptor;
    }

    testsupport::TemporaryFolder folder_;
    ModelDescriptor descriptor_;
};

class EngineProcessTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { model = new TinyModel(); }
    static void TearDownTestSuite() {
        delete model;
        model = nullptr;
    }

    void SetUp() override {
        if (const char* value = ::getenv("XDG_DATA_HOME")) savedDataHome_ = value;
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    }
    void TearDown() override {
        engine.reset();
        if (savedDataHome_) {
            ::setenv("XDG_DATA_HOME", savedDataHome_->c_str(), 1);
        } else {
            ::unsetenv("XDG_DATA_HOME");
        }
    }

    // Starts the engine copy that knows the tiny model, installed first when asked.
    void start(bool installed = true) {
        if (installed) model->install(ModelAssets::root());
        startExecutable(model->engine());
    }
    void startExecutable(const fs::path& executable) {
        engine = std::make_unique<EngineProcess>(executable, data / "engine.log");
        ASSERT_TRUE(engine->listening()) << testsupport::fileText(data / "engine.log");
    }

    static EngineStatus status(const std::string& text) { return json::decodeText<EngineStatus>(text); }

    // Polls "status" until `condition` holds for it and returns that status.
    static EngineStatus statusWhen(EngineClient& client,
                                   const std::function<bool(const EngineStatus&)>& condition) {
        EngineStatus last;
        EXPECT_TRUE(waitUntil([&] {
            const auto text = client.text("status");
            if (text.starts_with("error: ")) return false;
            last = status(text);
            return condition(last);
        })) << json::encodeText(last);
        return last;
    }

    static inline TinyModel* model = nullptr;
    testsupport::TemporaryFolder data;
    ipc::testsupport::ScopedRuntimeDirectory runtime;
    ctl::testsupport::ScopedConfigHome config;
    std::unique_ptr<EngineProcess> engine;

  private:
    std::optional<std::string> savedDataHome_;
};

TEST_F(EngineProcessTest, StatusIsAnsweredWhileTheModelLoadsAndComesFromTheEngineOnceItIsReady) {
    start();
    EngineClient client;
    const auto first = client.text("status");
    EXPECT_EQ(status(first), EngineStatus{}) << first;
    EXPECT_EQ(first.find("\"error\""), std::string::npos);
    const auto ready = statusWhen(client, [](const EngineStatus& s) { return s.ready; });
    EXPECT_EQ(ready.modelID, kModelID);
    EXPECT_EQ(ready.error, std::nullopt);
}

TEST_F(EngineProcessTest, AModelStillDownloadingFailsEveryCallButStatusAndUnknownNamesAreRefusedAtOnce) {
    start(/*installed=*/false);
    EngineClient client;
    EXPECT_EQ(status(client.text("status")).error, std::nullopt);
    const std::string missing = "The on-device model is still downloading.";
    statusWhen(client, [&](const EngineStatus& s) { return s.error == missing; });
    EXPECT_EQ(client.text("search", R"({"text":"tax return","limit":5})"), "error: " + missing);
    for (const std::string name : {"Status", " status", ""}) {
        const auto reply = client.call(name, "{}");
        EXPECT_EQ(reply.data, std::nullopt);
        EXPECT_EQ(reply.error, "Unknown method " + name);
    }
}

TEST_F(EngineProcessTest, WithoutTheCoreResourceBundleTheEngineStopsWithTheBundleError) {
    testsupport::TemporaryFolder alone;
    const auto copy = alone / "NimbretEngine";
    fs::copy_file(files::executableDirectory() / "NimbretEngine", copy);
    const auto run = ctl::testsupport::runCtl({}, "", {}, copy);
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.err.rfind("unable to find bundle named NimbretKit_NimbretCore in ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(alone.path().string()), std::string::npos) << run.err;
    EXPECT_FALSE(fs::exists(ipc::serviceSocketPath(engineServiceID()))) << "it never listened";
}

TEST_F(EngineProcessTest, OneShotCommandsBackToBackEachReachAnEngineThatAnswers) {
    HomeFolder home;
    std::ofstream(home.path() / "lease.txt") << "The rent is due on the first day of each month.\n";
    model->install(ModelAssets::root());
    const auto set = ctl::testsupport::runCtl(
        {"settings", "--home", home.path().string(), "--notes", "off", "--messages", "off"}, "", {},
        model->ctl());
    ASSERT_EQ(set.exitStatus, 0) << set.err;
    // Each run's engine ends with its connection; the next run must not reach it while it ends.
    for (int run = 1; run <= 8; ++run) {
        const auto searched = ctl::testsupport::runCtl({"search", "rent"}, "", {}, model->ctl());
        EXPECT_EQ(searched.exitStatus, 0) << "run " << run << ": " << searched.err;
    }
}

TEST_F(EngineProcessTest, HelpAndVersionAnswerWithoutStartingTheService) {
    for (const std::string argument : {"--help", "--version"}) {
        SCOPED_TRACE(argument);
        const auto run = ctl::testsupport::runCtl({argument}, "", {}, model->engine());
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(run.out.rfind(argument == "--help" ? "Usage: NimbretEngine" : "NimbretEngine ", 0), 0u)
            << run.out;
        int error = 0;
        EXPECT_FALSE(ipc::connectTo(ipc::serviceSocketPath(engineServiceID()), error)) << "a service listens";
    }
}

TEST_F(EngineProcessTest, ASecondEngineOnTheSameRuntimeFolderLeavesTheFirstRunning) {
    start(/*installed=*/false);
    EngineClient client;
    EXPECT_FALSE(client.text("status").starts_with("error: "));
    const auto second = ctl::testsupport::runCtl({}, "", {}, model->engine());
    EXPECT_EQ(second.exitStatus, 1);
    EXPECT_EQ(second.err,
              "Couldn't listen on " + engine->socket().string() + ": the service is already running.\n");
    EXPECT_FALSE(engine->ended()) << "the second engine ended the first";
    EXPECT_FALSE(client.text("status").starts_with("error: "));
}

TEST_F(EngineProcessTest, EndsWithExitStatusZeroAtTheFirstConnectionThatEnds) {
    start(/*installed=*/false);
    EngineClient first;
    EngineClient second;
    EXPECT_FALSE(first.text("status").starts_with("error: "));
    first.close();
    EXPECT_EQ(engine->exitStatus(), 0);
    EXPECT_EQ(second.call("status").error, ipc::replyErrors::connectionInvalid);
}

TEST_F(EngineProcessTest, ALogWithoutReaderEndsNoEngine) {
    testsupport::GoneLogReader log;
    engine = std::make_unique<EngineProcess>(model->engine(), log.path());
    ASSERT_TRUE(engine->listening());
    log.leave();
    // Logged as an error, and the end of a connection ends the engine.
    testsupport::endInsideAFrame(engine->socket());
    EXPECT_EQ(engine->exitStatus(), 0) << "ended by a signal";
}

TEST_F(EngineProcessTest, EndsWithExitStatusZeroOnSIGTERMOnceItsEngineHasStopped) {
    start();
    EngineClient client;
    statusWhen(client, [](const EngineStatus& s) { return s.ready; });
    ASSERT_EQ(::kill(engine->pid(), SIGTERM), 0);
    EXPECT_EQ(engine->exitStatus(), 0);
}

TEST_F(EngineProcessTest, APeerOfAnotherUserIsRefusedAndTheOwnerIsStillServed) {
    start(/*installed=*/false);
    // Opened up on purpose, so that only the peer check stands between the other user and the engine.
    fs::permissions(runtime.path(), fs::perms(0755));
    fs::permissions(engine->socket().parent_path(), fs::perms(0755));
    fs::permissions(engine->socket(), fs::perms(0666));
    const auto call = ipc::encodeFrame(ipc::CallMessage{1, "status", {}});
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
        int error = 0;
        auto fd = ipc::connectTo(engine->socket(), error);
        if (!fd) ::_exit(11);
        // The engine may refuse and close before the call is sent: a broken pipe is a refusal too, not a
        // signal that ends the child.
        if (!ipc::sendAll(fd.get(), call)) ::_exit(errno == EPIPE || errno == ECONNRESET ? 0 : 12);
        std::uint8_t byte = 0;
        const ssize_t got = ::read(fd.get(), &byte, 1);
        // Closed without a word: the end of the stream, or a reset since the call was left unread.
        ::_exit(got == 0 || (got < 0 && errno == ECONNRESET) ? 0 : 13);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the other user's client ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(engine->ended()) << "a refused peer ended the engine";
    EngineClient owner;
    EXPECT_FALSE(owner.text("status").starts_with("error: "));
}

TEST_F(EngineProcessTest, NimbretctlSettingsScanAndSearchFindAFixtureDocument) {
    HomeFolder home;
    std::ofstream(home.path() / "zebra-report.txt")
        << "The zebra migration report counts the river crossings of the herds in the dry season.\n";
    std::ofstream(home.path() / "bread.txt") << "Knead the dough, let it rise overnight and bake it hot.\n";
    start();
    const auto run = ctl::testsupport::runCtl(
        {"session"}, "settings --home " + home.path().string() +
                         " --notes off --messages off --wait\nsearch zebra migration --limit 5\n");
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    std::istringstream lines(run.out);
    std::string settled, search;
    std::getline(lines, settled);
    std::getline(lines, search);
    // Waiting ends with the status once the rescan and its indexing run have ended.
    const auto indexed = status(settled);
    EXPECT_EQ(indexed.counts.items, 2) << settled;
    EXPECT_EQ(indexed.counts.waiting, 0) << settled;
    EXPECT_EQ(indexed.watchedFolders, std::vector<std::string>{home.path().string()});
    const auto found = json::parse(search);
    ASSERT_FALSE(found["suggestions"].empty()) << search;
    EXPECT_EQ(found["suggestions"][0]["item"]["path"], (home.path() / "zebra-report.txt").string()) << search;
    EXPECT_TRUE(found.contains("timings")) << search;
    // The session's end is the connection's end.
    EXPECT_EQ(engine->exitStatus(), 0);
}

// What the process's status file says of it: the value of `field` ("Seccomp", "NoNewPrivs").
std::string processField(pid_t pid, const std::string& field) {
    std::istringstream lines(testsupport::fileText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with(field + ":")) {
            const auto value = line.find_first_not_of(" \t", field.size() + 1);
            return value == std::string::npos ? "" : line.substr(value);
        }
    }
    return "";
}

TEST_F(EngineProcessTest, RunsSandboxedWithPassiveWaitsAndATemporaryFolderInItsContainer) {
    HomeFolder home;
    fs::create_directory(home.path() / "Projects");
    testsupport::TemporaryFolder outside;  // not under the home folder nor a mounted volume
    start();
    // The engine listens before it enters the sandbox and serves only once inside.
    EngineClient client;
    EXPECT_FALSE(client.text("status").starts_with("error: "));
    EXPECT_EQ(processField(engine->pid(), "NoNewPrivs"), "1");
    EXPECT_EQ(processField(engine->pid(), "Seccomp"), "2") << "no seccomp filter";
    // Running itself again kept the executable's name, which ps, top and pgrep show.
    EXPECT_EQ(processField(engine->pid(), "Name"), model->engine().filename().string().substr(0, 15));
    // The environment the process was started with, after the engine ran itself again.
    auto environment = testsupport::fileText("/proc/" + std::to_string(engine->pid()) + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    EXPECT_NE(("\n" + environment).find("\nOMP_WAIT_POLICY=PASSIVE\n"), std::string::npos);
    EXPECT_NE(("\n" + environment).find("\nGOMP_SPINCOUNT=" + std::string(kBarrierSpins) + "\n"),
              std::string::npos);
    EXPECT_TRUE(fs::is_directory(files::serviceContainer(engineServiceID()) / "tmp"));

    // Folders to index outside the home folder are out of the sandbox's reach.
    SourceSettings settings;
    settings.homeOverride = home.path().string();
    settings.includes = {outside.path().string(), (home.path() / "Projects").string()};
    settings.notes = settings.messages = false;
    EXPECT_EQ(client.text("settings", json::encodeText(settings)), "{}");
    const auto reported = statusWhen(client, [](const EngineStatus& s) { return s.ready; });
    EXPECT_EQ(reported.unreadableFolders, std::vector<std::string>{outside.path().string()});
}

}  // namespace
}  // namespace nimbret
