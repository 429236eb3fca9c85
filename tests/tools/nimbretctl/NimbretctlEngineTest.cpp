// nimbretctl as a user runs it, against a stand-in engine service in this process: the real listener on the
// engine's socket exporting an object that answers EngineXPC calls with recorded replies, so the command
// line, the socket and the client side are the product's own.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "NimbretCore/engine/EngineStatus.h"
#include "NimbretCore/engine/EngineXPC.h"
#include "platform/files/Paths.h"
#include "platform/ipc/ExportedObject.h"
#include "platform/ipc/ScopedRuntimeDirectory.h"
#include "platform/ipc/ServiceListener.h"
#include "platform/json/Json.h"
#include "support/TemporaryFolder.h"
#include "tools/nimbretctl/CtlProcess.h"

namespace nimbret::ctl {
namespace {

using testsupport::runCtl;

// One recorded answer. Where `data` is set it is sent as the reply, otherwise `error` is sent, so
// {{}, "text"} in the tests stands for a refusal.
struct Recorded {
    std::optional<std::string> data;
    std::optional<std::string> error;
};

// The stand-in engine: answers each method from its recording (the last answer repeats) and keeps every call.
class RecordedEngine : public ipc::ExportedObject {
  public:
    // Replaces whatever was recorded for the method. The tests use this between two runs of the
    // command to change how the engine behaves from then on. `answers` must not be empty, since
    // receive() reads its front.
    void record(const std::string& method, std::deque<Recorded> answers) {
        std::lock_guard lock(mutex_);
        answers_[method] = std::move(answers);
    }

    // Returns a copy made under the lock, so a test can compare the list while a connection may
    // still be adding to it.
    std::vector<std::pair<std::string, std::string>> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    // Calls of `method` run `hangUp` instead of being answered, as a service that ends would.
    void hangUpOn(const std::string& method, std::function<void()> hangUp) {
        std::lock_guard lock(mutex_);
        hangUpMethod_ = method;
        hangUp_ = std::move(hangUp);
    }

    // Notes the call and picks its answer under the lock, then replies after the lock is released.
    // A method without a recording gets the "Unknown method" error, and its call is still noted.
    void receive(std::string method, ipc::Bytes payload, ipc::ReplyHandle reply) override {
        Recorded answer{std::nullopt, "Unknown method " + method};
        std::function<void()> hangUp;
        {
            std::lock_guard lock(mutex_);
            calls_.emplace_back(method, std::string(payload.begin(), payload.end()));
            // Copies the function so that it can run outside the locked block. It ends a
            // connection, which is better not done while the mutex is held.
            if (method == hangUpMethod_) hangUp = hangUp_;
            if (auto found = answers_.find(method); found != answers_.end()) {
                // Copied before the pop, which destroys the front element. With one answer left
                // nothing is popped, so it serves all later calls.
                answer = found->second.front();
                if (found->second.size() > 1) found->second.pop_front();
            }
        }
        // Leaves without using the reply handle, so the client gets neither data nor an error for
        // this call and must notice the end of the connection instead.
        if (hangUp) return hangUp();
        if (answer.data) {
            reply.succeed(ipc::Bytes(answer.data->begin(), answer.data->end()));
        } else {
            reply.send(std::nullopt, answer.error);
        }
    }

  private:
    // Mutable because calls() is const and still has to lock.
    mutable std::mutex mutex_;
    std::map<std::string, std::deque<Recorded>> answers_;     // guarded by mutex_
    std::vector<std::pair<std::string, std::string>> calls_;  // guarded by mutex_
    std::string hangUpMethod_;                                // guarded by mutex_
    std::function<void()> hangUp_;                            // guarded by mutex_
};

// Accepts every connection with the recorded engine, or refuses every one; counts them.
class Delegate : public ipc::ListenerDelegate {
  public:
    Delegate(std::shared_ptr<RecordedEngine> engine, bool accept)
        : engine_(std::move(engine)), accept_(accept) {}

    // Counts first and decides afterwards, so refused connections are part of the count as well.
    // On acceptance the engine is set as the exported object before the connection is resumed, so
    // that it is in place when calls begin to arrive.
    bool shouldAcceptNewConnection(ipc::Connection& connection) override {
        ++connections;
        latest = &connection;
        if (!accept_) return false;
        connection.setExportedObject(engine_);
        connection.resume();
        return true;
    }

    // Atomic because the listener's side changes it while the test reads it. As each run of the
    // command is a process of its own, the number shows how often they connected.
    std::atomic<int> connections{0};
    // The connection accepted last; valid while it lasts.
    std::atomic<ipc::Connection*> latest{nullptr};

  private:
    // Shared with the fixture, which goes on recording answers and reading calls through its own
    // pointer.
    std::shared_ptr<RecordedEngine> engine_;
    bool accept_;
};

class NimbretctlEngineTest : public ::testing::Test {
  protected:
    // Must come before the first run that is meant to reach the engine. The listener receives a
    // bare pointer to the delegate, so the delegate has to outlive it. Passing false sets up a
    // service that turns each connection away.
    void listen(bool accept = true) {
        delegate_ = std::make_unique<Delegate>(engine_, accept);
        listener_ = ipc::ServiceListener::service(engineServiceID());
        listener_->setDelegate(delegate_.get());
        listener_->resume();
    }

    // Ends the listener while the delegate and the engine still exist. A test that has already
    // reset it does no harm, since resetting an empty pointer does nothing.
    void TearDown() override { listener_.reset(); }

    std::vector<std::pair<std::string, std::string>> calls() const { return engine_->calls(); }

    ipc::testsupport::ScopedRuntimeDirectory runtime_;
    testsupport::ScopedConfigHome config_;
    // Made with the fixture and not in listen(), so answers can be recorded before or after
    // listening starts.
    std::shared_ptr<RecordedEngine> engine_ = std::make_shared<RecordedEngine>();
    std::unique_ptr<Delegate> delegate_;
    std::unique_ptr<ipc::ServiceListener> listener_;
};

// The reply is compared as text, so the command has to print it exactly as received, without
// parsing and writing it again.
const std::string response =
    R"({"suggestions":[],"query":{"entities":[],"rareTerms":["2024"],"denseCharacters":15},"milliseconds":3.5})";

// Three separate runs of the command. What links them is the settings file in the configuration
// folder, which the second run writes and the third reads.
TEST_F(NimbretctlEngineTest, OneShotCommandsSendTheirRequestAndPrintTheReplyAsJson) {
    listen();
    engine_->record("search", {{response, {}}});
    engine_->record("settings", {{"{}", {}}});
    engine_->record("status", {{json::encodeText(EngineStatus{}), {}}});

    auto searched = runCtl({"search", "tax return 2024"});
    EXPECT_EQ(searched.exitStatus, 0) << searched.err;
    EXPECT_EQ(searched.out, response + "\n");
    EXPECT_EQ(searched.err, "");

    // HOME is set for the child process alone, so "~/Documents" becomes /home/tester/Documents
    // whoever runs the test.
    auto settled = runCtl({"settings", "--home", "~/Documents"}, "", {{"HOME", "/home/tester"}});
    EXPECT_EQ(settled.exitStatus, 0) << settled.err;
    EXPECT_EQ(settled.out, "{}\n");

    auto status = runCtl({"--pretty", "status"});
    EXPECT_EQ(status.exitStatus, 0) << status.err;
    // Looks for one line of the pretty form, with its column spacing, and leaves the others free
    // to change.
    EXPECT_NE(status.out.find("ready                     false\n"), std::string::npos) << status.out;

    // Four calls for three commands: the "search" ran before anything was saved and goes alone,
    // while the "status" is preceded by the settings that the second run left behind.
    EXPECT_EQ(
        calls(),
        (std::vector<std::pair<std::string, std::string>>{
            {"search", R"({"text":"tax return 2024","limit":10})"},
            {"settings",
             R"({"includes":[],"excludes":[],"excludedKinds":[],"notes":true,"messages":true,"homeOverride":"/home/tester/Documents"})"},
            // The settings set last begin every later connection.
            {"settings",
             R"({"includes":[],"excludes":[],"excludedKinds":[],"notes":true,"messages":true,"homeOverride":"/home/tester/Documents"})"},
            {"status", ""},
        }));
    // One connection per run: the engine ends with each.
    EXPECT_EQ(delegate_->connections, 3);
}

// Follows the saved settings through one-shot runs, a session and a refused change. The list of
// calls at the end is the proof, since it shows what each connection began with.
TEST_F(NimbretctlEngineTest, TheSettingsSetLastBeginEveryConnectionOneShotOrSession) {
    listen();
    engine_->record("settings", {{"{}", {}}});
    engine_->record("search", {{response, {}}});
    engine_->record("status", {{R"({"ready":true})", {}}});
    // The folder is already expanded and the untouched options hold their defaults. The same text
    // serves as the payload expected of each replay and as the expected content of the file.
    const std::string papers =
        R"({"includes":["/home/tester/Papers"],"excludes":[],"excludedKinds":["image"],"notes":false,"messages":true})";
    const std::map<std::string, std::string> home{{"HOME", "/home/tester"}};
    EXPECT_EQ(
        runCtl({"settings", "--include", "~/Papers", "--exclude-kind", "image", "--notes", "off"}, "", home)
            .exitStatus,
        0);
    EXPECT_EQ(runCtl({"search", "rent"}).exitStatus, 0);
    // The session sends the saved settings once, ahead of its first line, and not again before the
    // second.
    EXPECT_EQ(runCtl({"session"}, "status\nsearch rent\n").exitStatus, 0);
    // A refused "settings" call keeps the settings saved before.
    engine_->record("settings", {{{}, "The folder /nowhere doesn't exist."}});
    // A "settings" command sends its own settings straight away. In the list below no replay of
    // the saved ones stands before the "/nowhere" call.
    EXPECT_EQ(runCtl({"settings", "--home", "/nowhere"}).exitStatus, 1);
    engine_->record("settings", {{"{}", {}}});
    // This run shows which settings survived: it must begin with the papers folder and not with
    // the refused "/nowhere".
    EXPECT_EQ(runCtl({"status"}).exitStatus, 0);
    const std::string rent = R"({"text":"rent","limit":10})";
    EXPECT_EQ(
        calls(),
        (std::vector<std::pair<std::string, std::string>>{
            {"settings", papers},
            {"settings", papers},
            {"search", rent},
            {"settings", papers},
            {"status", ""},
            {"search", rent},
            {"settings",
             R"({"includes":[],"excludes":[],"excludedKinds":[],"notes":true,"messages":true,"homeOverride":"/nowhere"})"},
            {"settings", papers},
            {"status", ""},
        }));
    std::ostringstream saved;
    saved << std::ifstream(config_.settingsFile()).rdbuf();
    // Compares parsed values, so the file's spacing doesn't matter.
    EXPECT_EQ(json::parse(saved.str()), json::parse(papers));
}

// With settings it can't read, the command must stop rather than go on with the defaults, which
// would mean other folders than the user chose.
TEST_F(NimbretctlEngineTest, DamagedSavedSettingsFailTheCommandNamingTheFileAndSendNothing) {
    listen();
    engine_->record("status", {{R"({"ready":true})", {}}});
    const auto file = config_.settingsFile();
    // The folder must exist before the write below, because opening a file stream doesn't create
    // missing folders.
    std::filesystem::create_directories(file.parent_path());
    // Four kinds of damage: text that breaks off, an unknown key ("include" for "includes"), a
    // value of the wrong type, and valid JSON that isn't an object.
    for (const std::string& contents : {std::string("{\"includes\":"), std::string(R"({"include":["/a"]})"),
                                        std::string(R"({"notes":"yes"})"), std::string("[]")}) {
        SCOPED_TRACE(contents);
        // The temporary stream empties the file on opening and closes at the end of the statement,
        // so the contents are on disk before the command starts.
        std::ofstream(file) << contents;
        const auto run = runCtl({"status"});
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("nimbretctl: The settings file " + file.string() + " is damaged (", 0), 0u)
            << run.err;
    }
    // No connection at all over the four runs: the file is checked before the engine is contacted.
    EXPECT_EQ(delegate_->connections, 0);
    // A "settings" call replaces them.
    engine_->record("settings", {{"{}", {}}});
    EXPECT_EQ(runCtl({"settings", "--notes", "off"}).exitStatus, 0);
    EXPECT_EQ(runCtl({"status"}).exitStatus, 0);
    // The new "settings" call, then its replay and the "status" itself. The replay shows that the
    // damaged file was replaced by a usable one.
    EXPECT_EQ(calls().size(), 3u);
}

// Separates two refusals of the replayed settings: one that makes the command give up before its
// own call, and one that it passes over.
TEST_F(NimbretctlEngineTest, SavedSettingsThatTheEngineRefusesStopTheCommand) {
    listen();
    engine_->record("settings", {{"{}", {}}});
    engine_->record("search", {{response, {}}});
    // An assertion that ends the test, because without saved settings nothing below would be
    // replayed.
    ASSERT_EQ(runCtl({"settings", "--home", "/home/tester/Demo"}).exitStatus, 0);
    // The folder is gone since: the engine would index the real home with the defaults.
    engine_->record("settings", {{{}, "The folder /home/tester/Demo doesn't exist."}});
    const auto refused = runCtl({"search", "rent"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out, "");
    // The message names the settings file as well as the engine's reason, since the user typed
    // "search" and would otherwise see an error about a folder that the command never mentioned.
    EXPECT_EQ(refused.err, "nimbretctl: Couldn't put the settings kept in " +
                               config_.settingsFile().string() +
                               " in force: The folder /home/tester/Demo doesn't exist.\n");
    // A model still downloading keeps the settings for its load: the command's own call reports it.
    engine_->record("settings", {{{}, "The on-device model is still downloading."}});
    const auto waiting = runCtl({"search", "rent"});
    EXPECT_EQ(waiting.exitStatus, 0) << waiting.err;
    EXPECT_EQ(waiting.out, response + "\n");
    const auto all = calls();
    // Four calls: the first settings, the refused replay, the tolerated replay and the one search
    // that followed it. This must end the test on a mismatch, because the lines below index into
    // the list.
    ASSERT_EQ(all.size(), 4u) << "the refused command sent no search";
    EXPECT_EQ(all[1].first, "settings");
    EXPECT_EQ(all[2].first, "settings");
    EXPECT_EQ(all[3].first, "search");
}

// An error in the reply reaches the user as the engine's own sentence after the program's name.
// Standard output stays empty, so a script reading it gets no half result.
TEST_F(NimbretctlEngineTest, AnErrorReplyGoesToStandardErrorWithExitStatusOne) {
    listen();
    engine_->record("touch", {{{}, "The index database is locked."}});
    auto run = runCtl({"touch", "/home/tester/a.txt"});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "nimbretctl: The index database is locked.\n");
}

// Two lines fail for different reasons. "search" has no recording, so the refusal comes from the
// engine and the call is listed, while "bogus" is refused by the command line and doesn't appear
// among the calls.
TEST_F(NimbretctlEngineTest, ASessionKeepsOneConnectionForAllItsLines) {
    listen();
    engine_->record("status", {{R"({"ready":true})", {}}});
    engine_->record("stats", {{R"({"days":3})", {}}});
    auto run = runCtl({"session"}, "status\nsearch 'tax return' --limit 2\nbogus\nstats 3\n");
    EXPECT_EQ(run.exitStatus, 1) << "a line failed";
    EXPECT_EQ(run.out, "{\"ready\":true}\n{\"days\":3}\n");
    EXPECT_EQ(run.err,
              "nimbretctl: Unknown method search\n"
              "nimbretctl: Unknown command \"bogus\".\n");
    EXPECT_EQ(calls(), (std::vector<std::pair<std::string, std::string>>{
                           {"status", ""},
                           {"search", R"({"text":"tax return","limit":2})"},
                           {"stats", "3"},
                       }));
    // The counterpart of the one-shot commands, where three runs made three connections.
    EXPECT_EQ(delegate_->connections, 1);
}

// Losing the connection costs the session the line that was under way and no other. The "status"
// after it must succeed again.
TEST_F(NimbretctlEngineTest, ASessionWhoseEngineEndedConnectsAgainForTheNextLine) {
    listen();
    engine_->record("status", {{R"({"ready":true})", {}}});
    // The call reaches the engine on its connection's own thread, where ending it returns at once.
    engine_->hangUpOn("rescan", [this] { delegate_->latest.load()->invalidate(); });
    auto run = runCtl({"session"}, "status\nrescan\nstatus\n");
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "{\"ready\":true}\n{\"ready\":true}\n");
    EXPECT_EQ(run.err, "nimbretctl: The connection to the service was invalidated.\n");
    // The first connection served "status" and the broken "rescan", the second the last line.
    EXPECT_EQ(delegate_->connections, 2);
}

// Of the three recorded answers the first is the reply to the command and the other two are polls.
// The first two are alike and give one progress line, and the idle one is printed as the result.
TEST_F(NimbretctlEngineTest, WaitingShowsTheProgressOverTheSameConnection) {
    listen();
    EngineStatus indexing;
    indexing.ready = true;
    indexing.progress = IndexProgress{IndexProgress::Phase::indexing, 0, 1, 2};
    EngineStatus idle;
    idle.ready = true;
    engine_->record(
        "status",
        {{json::encodeText(indexing), {}}, {json::encodeText(indexing), {}}, {json::encodeText(idle), {}}});
    auto run = runCtl({"status", "--wait"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.err, "Indexing: 1 of 2\n");
    EXPECT_EQ(run.out, json::encodeText(idle) + "\n");
    EXPECT_EQ(delegate_->connections, 1);
}

// Two causes with separate messages: a service that is there but turns the connection away, and
// one that neither listens nor can be started.
TEST_F(NimbretctlEngineTest, AServiceThatRefusesOrIsNotThereFailsWithASentence) {
    listen(false);
    auto refused = runCtl({"status"});
    EXPECT_EQ(refused.exitStatus, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "nimbretctl: The connection to the service was invalidated.\n");
    // Ends the refusing service, so that the second half finds nobody on the socket.
    listener_.reset();

    // Nothing listens, and no engine lies beside this copy of the command to be started.
    nimbret::testsupport::TemporaryFolder alone;
    // The command looks for the engine in its own folder. Copied into an empty one it finds none
    // there, whatever was built beside the original.
    std::filesystem::copy_file(files::executableDirectory() / "nimbretctl", alone / "nimbretctl");
    auto absent = runCtl({"status"}, "", {}, alone / "nimbretctl");
    EXPECT_EQ(absent.exitStatus, 1);
    // The message gives the full path that was tried, which is how the test can tell that the
    // copy's folder was searched.
    EXPECT_EQ(absent.err, "nimbretctl: Couldn't start the service " + engineServiceID() + " from " +
                              (alone / "NimbretEngine").string() + ": No such file or directory.\n");
}

// Needs no listener, because the line is refused before any call. Exit status 2 sets a wrong
// command line apart from the 1 of a command that failed, and the usage follows the error after a
// blank line on standard error.
TEST_F(NimbretctlEngineTest, AnUnusableCommandLineExitsWithTwoAndTheUsage) {
    auto run = runCtl({"statuss"});
    EXPECT_EQ(run.exitStatus, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.rfind("nimbretctl: Unknown command \"statuss\".\n\nUsage: nimbretctl", 0), 0u)
        << run.err;
}

}  // namespace
}  // namespace nimbret::ctl
