// The runner against a scripted caller: what it prints, how it waits and what it exits with.

#include <gtest/gtest.h>

#include <deque>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "NimbretCore/embedding/ModelDownloadStatus.h"
#include "NimbretCore/engine/EngineStatus.h"
#include "platform/ipc/IpcError.h"
#include "platform/json/Json.h"
#include "tools/nimbretctl/CommandRunner.h"

namespace nimbret::ctl {
namespace {

// Answers each method from its own script, in order; the last answer of a script repeats.
class ScriptedCaller : public ServiceCaller {
  public:
    // Answers by method name. A script needs at least one answer, because call() reads its front
    // without a check. A method with no script makes at() throw, which exposes a call that the
    // test didn't expect.
    std::map<std::string, std::deque<Answer>> scripts;
    // The methods in the order they were called. Payloads aren't kept, and a call made while
    // `unreachable` is set isn't listed.
    std::vector<std::string> calls;
    // Makes call() throw as a missing service would, which is a different path from an Answer that
    // carries an error.
    bool unreachable = false;
    // Whether the services run already (with an engine loaded by earlier calls).
    bool connected = true;

    bool isConnected(Service) const override { return connected; }

    // Records the method first and then takes the front of its script. The connection flag plays
    // no part here, so a test that clears it still gets its answers.
    Answer call(Service, const std::string& method, const std::vector<std::uint8_t>&) override {
        if (unreachable) throw ipc::IpcError("The service org.example is not running.");
        calls.push_back(method);
        auto& script = scripts.at(method);
        // A copy, not a reference: the pop on the next line destroys the element.
        Answer answer = script.front();
        // The last answer stays, so a wait that polls more often than the script is long keeps
        // seeing the final state.
        if (script.size() > 1) script.pop_front();
        return answer;
    }
};

// A successful answer: the text comes first and the error stays unset. Failures are written out in
// the tests with the two the other way round.
Answer data(const std::string& text) {
    return Answer{text, std::nullopt};
}

// Builds a status with just the load state and the progress filled in. The three counts are items
// scanned, items done and items in total, so (indexing, 0, 3, 9) is shown as "3 of 9".
EngineStatus engineStatus(bool ready, IndexProgress::Phase phase, std::int64_t scanned = 0,
                          std::int64_t done = 0, std::int64_t total = 0) {
    EngineStatus status;
    status.ready = ready;
    status.progress = IndexProgress{phase, scanned, done, total};
    return status;
}

// Gives each test a fresh caller, fresh streams and a pause counter. Within one test these are
// shared by all its runs, so output adds up until the test clears it.
class CommandRunnerTest : public ::testing::Test {
  protected:
    // Makes a new runner for each request. The pause function adds the requested time to `slept`
    // instead of sleeping, so waits finish at once and their length can still be checked.
    int run(const Request& request, bool pretty = false) {
        CommandRunner runner(caller, out, err,
                             {std::chrono::milliseconds(500), [this](auto pause) { slept += pause; }});
        return runner.run(Invocation{Invocation::Kind::request, request, pretty});
    }

    ScriptedCaller caller;
    std::ostringstream out, err;
    // Total of the pauses asked for by all runs of the test.
    std::chrono::milliseconds slept{0};
};

// Three ways a call can end: a reply goes to standard output, an error reply goes to standard
// error, and so does an exception from the caller. The last two share the same exit status.
TEST_F(CommandRunnerTest, PrintsTheReplyOrTheErrorWithItsExitStatus) {
    caller.scripts["touch"] = {data("{}")};
    EXPECT_EQ(run(Request{Service::engine, "touch", {}}), exitSuccess);
    EXPECT_EQ(out.str(), "{}\n");
    EXPECT_EQ(err.str(), "");

    caller.scripts["touch"] = {Answer{std::nullopt, "The index database is locked."}};
    EXPECT_EQ(run(Request{Service::engine, "touch", {}}), exitFailure);
    EXPECT_EQ(err.str(), "nimbretctl: The index database is locked.\n");

    caller.unreachable = true;
    EXPECT_EQ(run(Request{Service::engine, "touch", {}}), exitFailure);
    // A search instead of an equality, because the error of the run before is still in the stream.
    EXPECT_NE(err.str().find("nimbretctl: The service org.example is not running.\n"), std::string::npos);
}

// A progress line is written when it differs from the one before, and the final status alone goes
// to standard output.
TEST_F(CommandRunnerTest, WaitingForIndexingShowsEachNewProgressLineAndEndsWithTheLastStatus) {
    auto idle = engineStatus(true, IndexProgress::Phase::idle);
    // The phase is idle while the separate flag says that a scan is going on. The wait must not
    // take this for the end, and as there is no count yet it shows a bare "Scanning".
    auto scanning = engineStatus(true, IndexProgress::Phase::idle);
    scanning.isScanning = true;
    auto paused = engineStatus(true, IndexProgress::Phase::paused, 0, 5, 9);
    paused.progress.pausedReason = "Low Power Mode is on";
    const auto loading = data(json::encodeText(engineStatus(false, IndexProgress::Phase::idle)));
    // The first answer is the call's own reply; the wait's polls follow.
    caller.scripts["status"] = {
        loading,
        loading,
        data(json::encodeText(scanning)),
        data(json::encodeText(engineStatus(true, IndexProgress::Phase::scanning, 40))),
        data(json::encodeText(engineStatus(true, IndexProgress::Phase::scanning, 40))),
        data(json::encodeText(engineStatus(true, IndexProgress::Phase::indexing, 0, 3, 9))),
        data(json::encodeText(paused)),
        data(json::encodeText(idle)),
    };

    EXPECT_EQ(run(Request{Service::engine, "status", {}, Wait::indexing}), exitSuccess);
    // The two scripted "loading" answers give one line, since the first is the call's reply and
    // the second the first poll. The two equal answers with 40 items also give one line.
    EXPECT_EQ(err.str(),
              "Waiting for the engine to load...\n"
              "Scanning\n"
              "Scanning: 40 items found\n"
              "Indexing: 3 of 9\n"
              "Paused (Low Power Mode is on): 5 of 9\n");
    EXPECT_EQ(out.str(), json::encodeText(idle) + "\n");
    // After the reply come seven polls with a pause between each two of them, which makes six:
    // nothing is slept before the first poll or after the idle one that ends the wait.
    EXPECT_EQ(slept, std::chrono::milliseconds(500 * 6));
}

// When the call itself may start work, an idle status right after it proves little. The wait
// therefore compares the time of the last completed scan with the one it read before the call.
TEST_F(CommandRunnerTest, WaitingAfterACallEndsOnANewScanOrAfterAFewIdlePolls) {
    // The two dates, 10 and 20, are all that tells the statuses apart. Both are ready and idle.
    auto before = engineStatus(true, IndexProgress::Phase::idle);
    before.lastScanCompletedAt = Date::sinceReferenceDate(10);
    auto after = before;
    after.lastScanCompletedAt = Date::sinceReferenceDate(20);

    // A scan that ended between two polls still ends the wait.
    caller.scripts["status"] = {data(json::encodeText(before)), data(json::encodeText(after))};
    caller.scripts["rescan"] = {data("{}")};
    EXPECT_EQ(run(Request{Service::engine, "rescan", {}, Wait::indexing}), exitSuccess);
    // The first status is the baseline, taken before the rescan. The single poll after it already
    // shows 20 in place of 10, so the wait ends without any pause.
    EXPECT_EQ(caller.calls, (std::vector<std::string>{"status", "rescan", "status"}));
    EXPECT_EQ(slept, std::chrono::milliseconds(0));

    // A scan that ended with items waiting is followed by their indexing run: idle polls in between don't
    // end the wait, the run's end does.
    caller.calls.clear();
    // The scan is newer than the baseline, but two items still wait to be indexed. Ending here
    // would report an index that isn't complete yet.
    auto waiting = after;
    waiting.counts.waiting = 2;
    auto indexed = after;
    indexed.counts.items = 2;
    caller.scripts["status"] = {
        data(json::encodeText(before)), data(json::encodeText(waiting)), data(json::encodeText(waiting)),
        data(json::encodeText(engineStatus(true, IndexProgress::Phase::indexing, 2, 0, 2))),
        data(json::encodeText(indexed))};
    caller.scripts["rescan"] = {data("{}")};
    out.str("");
    EXPECT_EQ(run(Request{Service::engine, "rescan", {}, Wait::indexing}), exitSuccess);
    // One baseline, one rescan and four polls: waiting, waiting, indexing, indexed.
    EXPECT_EQ(caller.calls.size(), 1u + 1u + 4u);
    EXPECT_EQ(out.str(), json::encodeText(indexed) + "\n");
    // The idle polls with waiting items write no line, so the indexing run is the sole progress
    // shown.
    EXPECT_EQ(err.str(), "Indexing: 0 of 2\n");
    err.str("");

    // Settings that changed nothing start no scan: the wait gives up after four idle polls.
    caller.calls.clear();
    // One answer repeated without end: the scan time stays at 10 and nothing waits, so no poll
    // gives any sign of new work.
    caller.scripts["status"] = {data(json::encodeText(before))};
    caller.scripts["settings"] = {data("{}")};
    EXPECT_EQ(run(Request{Service::engine, "settings", {}, Wait::indexing}), exitSuccess);
    // One baseline, the settings call and four idle polls. Without this limit the wait would go on
    // for as long as nothing changes.
    EXPECT_EQ(caller.calls.size(), 1u + 1u + 4u);
    EXPECT_EQ(err.str(), "");
}

// On a fresh connection there is no baseline to take. The call goes first, and the scan that
// follows the engine's load is the one waited for.
TEST_F(CommandRunnerTest, ACallThatStartsTheEngineGoesFirstAndItsScanIsWaitedFor) {
    // The first call of a connection shapes the engine it loads: a status before it would load the
    // defaults, so the wait begins after the call.
    caller.connected = false;
    auto scanned = engineStatus(true, IndexProgress::Phase::idle);
    scanned.lastScanCompletedAt = Date::sinceReferenceDate(20);
    caller.scripts["settings"] = {data("{}")};
    caller.scripts["status"] = {data(json::encodeText(engineStatus(false, IndexProgress::Phase::idle))),
                                data(json::encodeText(engineStatus(true, IndexProgress::Phase::scanning, 4))),
                                data(json::encodeText(scanned))};
    EXPECT_EQ(run(Request{Service::engine, "settings", {}, Wait::indexing}), exitSuccess);
    // No status stands before "settings". The three after it see the engine loading, then
    // scanning, then idle with a completed scan.
    EXPECT_EQ(caller.calls, (std::vector<std::string>{"settings", "status", "status", "status"}));
    EXPECT_EQ(out.str(), json::encodeText(scanned) + "\n");
}

// The call succeeds and the wait after it fails. The reply "{}" must not be printed then, or a
// reader of standard output would take the command for finished.
TEST_F(CommandRunnerTest, AWaitThatFailsWritesItsErrorAndNothingElse) {
    caller.scripts["settings"] = {data("{}")};
    caller.scripts["rescan"] = {data("{}")};
    // The baseline, then an error for the first poll. The third answer must remain unasked, which
    // the list of calls at the end confirms: the wait stops at the first error instead of polling
    // on.
    caller.scripts["status"] = {data(json::encodeText(engineStatus(true, IndexProgress::Phase::idle))),
                                Answer{std::nullopt, "The connection to the service was invalidated."},
                                data(json::encodeText(engineStatus(false, IndexProgress::Phase::idle)))};
    // Built by hand because run() takes single requests, while this goes through runSession. The
    // pause does nothing, as its length doesn't matter here.
    CommandRunner runner(caller, out, err, {std::chrono::milliseconds(1), [](auto) {}});
    std::istringstream in("settings --home /srv --wait\n");
    EXPECT_EQ(runner.runSession(in, false, Surroundings{"/", "/root", Date()}), exitFailure);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "nimbretctl: The connection to the service was invalidated.\n");
    EXPECT_EQ(caller.calls, (std::vector<std::string>{"status", "settings", "status"}));
}

// An engine that isn't ready looks like one still loading, except that its status carries an
// error. The wait must end on that error, because this script would repeat the same status for
// ever.
TEST_F(CommandRunnerTest, WaitingEndsInFailureWhenTheEngineCannotLoad) {
    auto failed = engineStatus(false, IndexProgress::Phase::idle);
    failed.error = "The on-device model is still downloading.";
    caller.scripts["status"] = {data(json::encodeText(failed))};
    EXPECT_EQ(run(Request{Service::engine, "status", {}, Wait::indexing}), exitFailure);
    EXPECT_EQ(err.str(),
              "nimbretctl: The on-device model is still downloading.\n"
              "nimbretctl: When no installation is going on, run \"nimbretctl model install\" to install the "
              "model.\n");
    EXPECT_EQ(out.str(), "");
}

// The reply to the start says "verifying" and yields no line of its own. Each poll with a new byte
// count does, in units of a million bytes: 1'000'000 of 9'000'000 is "1 of 9 MB".
TEST_F(CommandRunnerTest, WaitingForTheModelShowsTheBytesAndFailsWithTheInstallersError) {
    using Phase = ModelDownloadStatus::Phase;
    // It has the same 2'000'000 bytes as the poll before it. What must appear is its error text,
    // not another progress line.
    const ModelDownloadStatus failed(Phase::failed, 2'000'000, 9'000'000, "Couldn't finish downloading.");
    caller.scripts["startWithReply:"] = {
        data(json::encodeText(ModelDownloadStatus(Phase::verifying, 0, 9'000'000)))};
    caller.scripts["statusWithReply:"] = {
        data(json::encodeText(ModelDownloadStatus(Phase::downloading, 1'000'000, 9'000'000))),
        data(json::encodeText(ModelDownloadStatus(Phase::downloading, 2'000'000, 9'000'000))),
        data(json::encodeText(failed)),
    };
    EXPECT_EQ(run(Request{Service::downloader, "startWithReply:", {}, Wait::download}), exitFailure);
    EXPECT_EQ(err.str(),
              "Model downloading: 1 of 9 MB\n"
              "Model downloading: 2 of 9 MB\n"
              "nimbretctl: Couldn't finish downloading.\n");
    EXPECT_EQ(out.str(), "");

    out.str("");
    const ModelDownloadStatus ready(Phase::ready, 9'000'000, 9'000'000);
    caller.scripts["retryWithReply:"] = {
        data(json::encodeText(ModelDownloadStatus(Phase::verifying, 0, 9'000'000)))};
    caller.scripts["statusWithReply:"] = {data(json::encodeText(ready))};
    EXPECT_EQ(run(Request{Service::downloader, "retryWithReply:", {}, Wait::download}, true), exitSuccess)
        << "retry";
    // With pretty set, the final status is laid out as text instead of JSON: 9'000'000 of
    // 9'000'000 bytes is 9.0 of 9.0 MB and 100 %.
    EXPECT_EQ(out.str(), "phase     ready\nreceived  9.0 of 9.0 MB (100 %)\n");
}

// A freshly started download service reports "waiting". After a command that asked for an
// installation this means that the installation is gone, and polling on would not bring it back.
TEST_F(CommandRunnerTest, WaitingForTheModelEndsWhenTheServiceThatInstalledWasReplaced) {
    using Phase = ModelDownloadStatus::Phase;
    const ModelDownloadStatus waiting(Phase::waiting, 0, 9'000'000);
    for (const std::string method : {"startWithReply:", "retryWithReply:"}) {
        SCOPED_TRACE(method);
        // Both methods share the fixture's streams and each pass compares the whole error text, so
        // the output of the pass before must go first.
        out.str("");
        err.str("");
        caller.scripts[method] = {
            data(json::encodeText(ModelDownloadStatus(Phase::verifying, 0, 9'000'000)))};
        // The service ends mid-transfer; the next poll reaches the one started in its place.
        caller.scripts["statusWithReply:"] = {
            data(json::encodeText(ModelDownloadStatus(Phase::downloading, 1'000'000, 9'000'000))),
            data(json::encodeText(waiting)),
        };
        // The script's last answer repeats, so a runner that missed the replacement would poll for
        // ever. The pause function counts and throws on its 101st use, which turns a hang into a
        // failed test.
        int polls = 0;
        CommandRunner runner(caller, out, err, {std::chrono::milliseconds(500), [&](auto) {
                                                    if (++polls > 100)
                                                        throw std::runtime_error("the wait never ended");
                                                }});
        EXPECT_EQ(runner.run(Invocation{Invocation::Kind::request,
                                        Request{Service::downloader, method, {}, Wait::download}, false}),
                  exitFailure);
        EXPECT_EQ(
            err.str(),
            "Model downloading: 1 of 9 MB\n"
            "nimbretctl: The download service ended before the installation did, and the one started in "
            "its place has none in progress. Run the command again to go on.\n");
        EXPECT_EQ(out.str(), "");
    }

    // Waiting on the status alone, a service that was never asked to install is waited on as before.
    out.str("");
    // The same "waiting" status as above must not end this wait, since the command started nothing
    // that could have been lost. The third status, ready, does.
    caller.scripts["statusWithReply:"] = {data(json::encodeText(waiting)), data(json::encodeText(waiting)),
                                          data(json::encodeText(ModelDownloadStatus(Phase::ready, 9, 9)))};
    EXPECT_EQ(run(Request{Service::downloader, "statusWithReply:", {}, Wait::download}), exitSuccess);

    // Without a wait, a waiting service is explained: it has no installation going on.
    err.str("");
    caller.scripts["statusWithReply:"] = {data(json::encodeText(waiting))};
    EXPECT_EQ(run(Request{Service::downloader, "statusWithReply:", {}, Wait::none}), exitSuccess);
    // The explanation goes to standard error although the command succeeds. Two parts of it are
    // searched for, so the wording around them may change.
    EXPECT_NE(err.str().find("\"waiting\" means that this download service has no installation going on"),
              std::string::npos)
        << err.str();
    EXPECT_NE(err.str().find("Run \"nimbretctl model install\""), std::string::npos) << err.str();
}

// A line that fails must not stop the lines after it, but it does decide the exit status of the
// session.
TEST_F(CommandRunnerTest, ASessionRunsEveryLineAndFailsWhenAnyLineFailed) {
    caller.scripts["status"] = {data(R"({"ready":true})")};
    caller.scripts["touch"] = {Answer{std::nullopt, "locked"}};
    CommandRunner runner(caller, out, err, {});
    // Eight lines: two are blank and are passed over, "bogus" and the open quote fail before any
    // call, "touch" fails by its reply, and "session" is refused inside a session. Both "status"
    // lines succeed.
    std::istringstream in("status\n\n  \nbogus\n'unclosed\ntouch /x\nsession\nstatus\n");
    EXPECT_EQ(runner.runSession(in, false, Surroundings{"/", "/root", Date()}), exitFailure);
    // Three calls for eight lines. The lines refused by the command line itself must not reach the
    // caller.
    EXPECT_EQ(caller.calls, (std::vector<std::string>{"status", "touch", "status"}));
    EXPECT_EQ(out.str(), "{\"ready\":true}\n{\"ready\":true}\n");
    EXPECT_EQ(err.str(),
              "nimbretctl: Unknown command \"bogus\".\n"
              "nimbretctl: A single quote is not closed.\n"
              "nimbretctl: locked\n"
              "nimbretctl: A session runs no session of its own.\n");

    // The same runner again: the failure of the first session must not carry over into the result
    // of the second.
    std::istringstream fine("status\n");
    EXPECT_EQ(runner.runSession(fine, false, Surroundings{"/", "/root", Date()}), exitSuccess);
}

}  // namespace
}  // namespace nimbret::ctl
