/*
 * Runs a whole engine over files in a temporary home and speaks to it as a client does, with a
 * method and a JSON payload, then checks the reply and the traces left in the store, indexer,
 * status and log. A test usually writes its files, starts the engine, waits until it has settled
 * and only then makes its calls, since results depend on finished indexing. Where timing matters,
 * a gate holds a query or a folder walk in place, so that another call surely arrives in the
 * middle of it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "NimbretCore/recall/RecallRequest.h"
#include "NimbretCore/recall/SearchRequest.h"
#include "NimbretCore/store/JournalEntry.h"
#include "engine/EngineFixture.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Job.h"
#include "support/NestedJson.h"

namespace nimbret::testsupport {
namespace {

using namespace std::chrono_literals;

// The payload helpers encode the real request types instead of spelling out JSON, so the tests of
// good requests follow a change in those records. Malformed payloads are written by hand in the
// tests that need them.
class EngineRequests : public EngineFixture {
  protected:
    // A "related" payload for what the user looks at.
    static std::string relatedPayload(const std::string& visibleText,
                                      std::optional<std::string> documentPath = std::nullopt) {
        RecallRequest request;
        request.context = ContextSnapshot::text(visibleText, "Notes", "Editor");
        request.context.documentPath = std::move(documentPath);
        request.limit = 5;
        return json::encodeText(request);
    }
    static std::string searchPayload(const std::string& text,
                                     std::optional<SearchToken> token = std::nullopt) {
        return json::encodeText(SearchRequest{text, 5, token});
    }
    std::vector<std::string> searchLines() const {
        std::vector<std::string> found;
        for (const auto& record : logs->records()) {
            // Messages are cut at their first colon so that the details after it do not matter to
            // the tests. A message without a colon is kept whole, since find then returns npos.
            if (record.category == "search")
                found.push_back(record.message.substr(0, record.message.find(':')));
        }
        return found;
    }
    static std::string logPayload(std::int64_t itemID) {
        JournalEntry entry;
        entry.bundleID = "org.example.editor";
        entry.fingerprint = "f";
        entry.suggestions.push_back(JournalEntry::Shown(itemID, 1, ItemKind::document, 0.5, 0.5, Features{}));
        return json::encodeText(entry);
    }
    // A path that is not in the store makes value() throw, so lastUsed() cannot mistake a missing
    // item for one that was never used.
    Item item(const fs::path& path) { return engine->store()->item(path.string()).value(); }
    std::optional<Date> lastUsed(const fs::path& path) { return item(path).lastUsed; }
};

TEST_F(EngineRequests, StatusReportsTheEngineAsJSON) {
    write("plan.md", "The launch plan.");
    start();
    ASSERT_TRUE(settled());
    const json::Json status = statusJSON();
    EXPECT_EQ(status["ready"], true);
    EXPECT_EQ(status["counts"]["items"], 1);
    EXPECT_EQ(status["modelID"], "hashing-256");
    // With a home override the chat database is not even probed.
    EXPECT_EQ(status["messagesReadable"], false);
    EXPECT_EQ(status["watchedFolders"], json::Json::array({home.string()}));
    // There is an entry for each of the three item sources, file, notes and messages, although
    // only a file was indexed.
    EXPECT_EQ(status["sources"].size(), 3u);
    EXPECT_FALSE(status.contains("error"));
}

TEST_F(EngineRequests, RelatedFindsADocumentOfTheHomeFolderAndTouchesTheDocumentOnScreen) {
    const fs::path plan =
        write("Projects/bridge.md", "The harbour bridge opens in May; the ribbon is cut at noon.");
    // The soup is the control: it is indexed like the others but is not on screen, so it must end
    // without a last use.
    const fs::path other = write("Recipes/soup.md", "Onion soup with thyme and a little butter.");
    const fs::path screen = write("Desk/today.md", "Today");
    start();
    ASSERT_TRUE(settled());

    const auto reply = json::parse(
        call(EngineMethod::related, relatedPayload("When does the harbour bridge open?", screen.string())));
    ASSERT_FALSE(reply["suggestions"].empty());
    EXPECT_EQ(reply["suggestions"][0]["item"]["path"], plan.string());
    EXPECT_TRUE(reply.contains("query"));
    // A related reply carries no timings, unlike a search reply.
    EXPECT_FALSE(reply.contains("timings"));
    EXPECT_TRUE(lastUsed(screen));
    EXPECT_FALSE(lastUsed(other));
}

TEST_F(EngineRequests, ChangedSettingsRebuildTheWatcherAndRescanWhileEqualOnesOnlyReachTheIndexer) {
    write("plan.md", "The launch plan.");
    const fs::path extra = folder / "media/extra";
    fs::create_directories(extra);
    std::ofstream(extra / "minutes.md") << "Minutes of the meeting.";
    start();
    ASSERT_TRUE(settled());
    const std::int64_t revision = engine->indexer()->settingsRevision();

    // Settings equal to those in force still count as one more revision for the indexer, while the
    // watched folders stay as they were.
    EXPECT_EQ(call(EngineMethod::settings, json::encodeText(homeSettings())), "{}");
    EXPECT_EQ(engine->indexer()->settingsRevision(), revision + 1);
    EXPECT_EQ(engine->status().watchedFolders, std::vector<std::string>{home.string()});

    SourceSettings changed = homeSettings();
    changed.includes = {extra.string()};
    EXPECT_EQ(call(EngineMethod::settings, json::encodeText(changed)), "{}");
    // The reply waited for the new watcher, not for the rescan.
    EXPECT_EQ(engine->status().watchedFolders, (std::vector<std::string>{home.string(), extra.string()}));
    // The file was there before the engine started but outside the folders then in force, so its
    // arrival in the store proves that the new settings led to a rescan. That scan may outlast the
    // reply, hence the polling.
    ASSERT_TRUE(
        waitUntil([&] { return engine->store()->item((extra / "minutes.md").string()).has_value(); }));
    ASSERT_TRUE(settled());
}

TEST_F(EngineRequests, NothingBeyondTheHomeFolderAndTheVolumesIsIndexedOrOpened) {
    write("plan.md", "The launch plan.");
    SourceSettings settings = homeSettings();
    settings.includes = {"/etc"};
    start(settings);
    ASSERT_TRUE(settled());
    const EngineStatus status = engine->status();
    // A refused include is not dropped silently. It is reported both as an unreadable folder and
    // as a scan issue, while the watcher covers the home folder alone.
    EXPECT_EQ(status.unreadableFolders, std::vector<std::string>{"/etc"});
    EXPECT_EQ(status.fileScanIssues, std::vector<FileScanIssue>{FileScanIssue("/etc", true)});
    EXPECT_EQ(status.counts.items, 1);
    EXPECT_EQ(status.watchedFolders, std::vector<std::string>{home.string()});

    // The document on screen is read only within reach of the settings in force.
    EXPECT_FALSE(engine->recall().mayOpen("/usr/share/pixmaps/photo.png"));
    // The answer follows from where the path lies: this test never writes the photos, yet one
    // under the home and one on a volume below media may be opened.
    EXPECT_TRUE(engine->recall().mayOpen((home / "photo.png").string()));
    EXPECT_TRUE(engine->recall().mayOpen((folder / "media/disk/photo.png").string()));
    // Moving the home takes the old one out of reach as soon as the settings call has replied, so
    // the check must use the current settings and not those from the start.
    SourceSettings moved = homeSettings();
    moved.homeOverride = (folder / "other").string();
    EXPECT_EQ(call(EngineMethod::settings, json::encodeText(moved)), "{}");
    EXPECT_FALSE(engine->recall().mayOpen((home / "photo.png").string()));
}

TEST_F(EngineRequests, SearchFindsTheTypedTextWithItsTimings) {
    const fs::path plan =
        write("Projects/bridge.md", "The harbour bridge opens in May; the ribbon is cut at noon.");
    write("Recipes/soup.md", "Onion soup with thyme and a little butter.");
    start();
    ASSERT_TRUE(settled());
    // The token names a search session and a revision within it. The first payload carries no
    // token and belongs to no session; the second brings revision 1 and so uses it up.
    const SearchToken token{UUID(), 1};
    for (const auto& payload : {searchPayload("harbour bridge"), searchPayload("harbour bridge", token)}) {
        SCOPED_TRACE(payload);
        const auto reply = json::parse(call(EngineMethod::search, payload));
        ASSERT_FALSE(reply["suggestions"].empty());
        EXPECT_EQ(reply["suggestions"][0]["item"]["path"], plan.string());
        EXPECT_TRUE(reply["timings"]["totalMilliseconds"].is_number());
    }
    EXPECT_EQ(searchLines(), (std::vector<std::string>{"Search completed", "Search completed"}));
    // The session has seen revision 1: a request of that revision again is stale.
    EXPECT_THROW(call(EngineMethod::search, searchPayload("harbour", token)), CancellationError);
    EXPECT_EQ(searchLines().back(), "Search cancelled");
}

TEST_F(EngineRequests, ASettingsChangeDuringRelatedOrSearchCancelsItsAnswer) {
    write("plan.md", "The harbour bridge opens in May.");
    auto gated = std::make_shared<GatedEmbedder>(dimension);
    // Document embedding has to run freely or the engine would not settle. The separate gate for
    // queries is the one used to hold an answer halfway.
    gated->documents.setOpen(true);
    start(std::nullopt, {}, gated);
    ASSERT_TRUE(settled());

    const std::pair<EngineMethod, std::string> calls[] = {
        {EngineMethod::related, relatedPayload("When does the harbour bridge open?")},
        {EngineMethod::search, searchPayload("harbour bridge")},
    };
    for (std::size_t i = 0; i < std::size(calls); ++i) {
        const auto& [method, payload] = calls[i];
        SCOPED_TRACE(rawValue(method));
        gated->queries.setOpen(false);
        // The count is taken relative to the calls so far, because the answer at the end of each
        // round also embeds a query and the counter keeps growing.
        const int queriesBefore = gated->queries.calls();
        auto answer = spawn([&] { return call(method, payload); });
        // The settings may change only once the query has reached the embedder. Sent earlier, they
        // could be in force before the answer began, and such an answer stands.
        gated->queries.waitForCalls(queriesBefore + 1);
        SourceSettings other = homeSettings();
        // Each round excludes another folder, private0 and then private1. Repeating the first
        // would put equal settings in force in the second round, and those leave a running answer
        // alone.
        other.excludes = {(home / ("private" + std::to_string(i))).string()};
        EXPECT_EQ(call(EngineMethod::settings, json::encodeText(other)), "{}");
        gated->queries.setOpen(true);
        EXPECT_THROW(answer.value(), CancellationError);

        // An answer begun after the change stands.
        EXPECT_FALSE(json::parse(call(method, payload))["suggestions"].empty());
    }
}

// The counterpart of the test before: the same gate and order of steps, but with settings equal to
// those in force.
TEST_F(EngineRequests, SettingsPutInForceAgainUnchangedLeaveARunningRelatedOrSearchStanding) {
    write("plan.md", "The harbour bridge opens in May.");
    auto gated = std::make_shared<GatedEmbedder>(dimension);
    gated->documents.setOpen(true);
    start(std::nullopt, {}, gated);
    ASSERT_TRUE(settled());

    for (const auto& [method, payload] :
         {std::pair{EngineMethod::related, relatedPayload("When does the harbour bridge open?")},
          std::pair{EngineMethod::search, searchPayload("harbour bridge")}}) {
        SCOPED_TRACE(rawValue(method));
        const std::int64_t revision = engine->indexer()->settingsRevision();
        gated->queries.setOpen(false);
        const int queriesBefore = gated->queries.calls();
        auto answer = spawn([&, method = method, payload = payload] { return call(method, payload); });
        gated->queries.waitForCalls(queriesBefore + 1);
        EXPECT_EQ(call(EngineMethod::settings, json::encodeText(homeSettings())), "{}");
        // The indexer took them again, and its revision moved.
        EXPECT_EQ(engine->indexer()->settingsRevision(), revision + 1);
        gated->queries.setOpen(true);
        EXPECT_FALSE(json::parse(answer.value())["suggestions"].empty());
    }
}

TEST_F(EngineRequests, CancelSearchStopsTheSessionsRunningSearch) {
    write("plan.md", "The harbour bridge opens in May.");
    auto gated = std::make_shared<GatedEmbedder>(dimension);
    gated->documents.setOpen(true);
    start(std::nullopt, {}, gated);
    ASSERT_TRUE(settled());

    gated->queries.setOpen(false);
    const SearchToken token{UUID(), 3};
    auto running = spawn([&] { return call(EngineMethod::search, searchPayload("harbour bridge", token)); });
    // No query was made before in this test, so the first call to the embedder is that of the
    // running search.
    gated->queries.waitForCalls(1);
    // The cancel carries the token of the running search and is answered while the gate is still
    // closed, before that search has been let go.
    EXPECT_EQ(call(EngineMethod::cancelSearch, json::encodeText(token)), "{}");
    gated->queries.setOpen(true);
    EXPECT_THROW(running.value(), CancellationError);
    // Exactly one line is expected: the search is logged once, as cancelled, and not also as
    // completed.
    EXPECT_EQ(searchLines(), std::vector<std::string>{"Search cancelled"});
}

TEST_F(EngineRequests, JournalMethodsLogRecordAndCount) {
    const fs::path plan = write("plan.md", "The launch plan.");
    start();
    ASSERT_TRUE(settled());
    const std::int64_t id = item(plan).id;

    // "log" replies with the entry's identifier as a bare number.
    const std::string logged = call(EngineMethod::log, logPayload(id));
    EXPECT_EQ(logged, "1");
    EXPECT_EQ(call(EngineMethod::log, logPayload(id)), "2");

    // Copying from an item does not count as using it, but opening it does: the same item has no
    // last use after the first call and has one after the second.
    EXPECT_EQ(call(EngineMethod::feedback,
                   R"({"entryID":1,"itemID":)" + std::to_string(id) + R"(,"position":0,"outcome":"copied"})"),
              "{}");
    EXPECT_FALSE(lastUsed(plan));
    EXPECT_EQ(call(EngineMethod::feedback,
                   R"({"entryID":1,"itemID":)" + std::to_string(id) + R"(,"position":0,"outcome":"opened"})"),
              "{}");
    EXPECT_TRUE(lastUsed(plan));
    // An item that no longer exists still gets its journal row.
    EXPECT_EQ(call(EngineMethod::feedback, R"({"entryID":2,"itemID":999,"position":1,"outcome":"dragged"})"),
              "{}");
    EXPECT_EQ(call(EngineMethod::feedback, R"({"entryID":2,"itemID":)" + std::to_string(id) +
                                               R"(,"position":0,"outcome":"blocked"})"),
              "{}");
    EXPECT_TRUE(engine->store()->neverShown().contains(id));

    const auto stats = json::parse(call(EngineMethod::stats, "30"));
    EXPECT_EQ(stats["days"], 30);
    EXPECT_EQ(stats["pulls"], 2);
    // Two entries were logged and four feedback calls made, yet this comes to 3, so it counts
    // neither entries nor calls.
    EXPECT_EQ(stats["useful"], 3);
    // Unlike the methods that insist on their payload, stats falls back to 7 days when it gets no
    // bare number. The quoted "30" is not converted either.
    for (const std::string payload : {"{}", "", "\"30\"", "[]"}) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(json::parse(call(EngineMethod::stats, payload))["days"], 7);
    }

    EXPECT_EQ(call(EngineMethod::deleteJournal), "{}");
    EXPECT_EQ(json::parse(call(EngineMethod::stats, "30"))["pulls"], 0);
}

TEST_F(EngineRequests, TouchMarksAPathAsUsedNow) {
    const fs::path plan = write("plan.md", "The launch plan.");
    // The clock is fixed before the start so that the recorded use can be compared exactly instead
    // of within a tolerance.
    fixedNow = Date::fromUnixSeconds(1'800'000'000);
    start();
    ASSERT_TRUE(settled());
    EXPECT_EQ(call(EngineMethod::touch, json::encodeText(plan.string())), "{}");
    EXPECT_EQ(lastUsed(plan), fixedNow);
    // A path that is not in the index is answered like any other and adds no item, so the count
    // stays at 1.
    EXPECT_EQ(call(EngineMethod::touch, R"("/nowhere/at/all.md")"), "{}");
    EXPECT_EQ(engine->status().counts.items, 1);
}

TEST_F(EngineRequests, RescanRetriesUnreadableItemsAfterTheScan) {
    const fs::path plan = write("plan.md", "The launch plan.");
    start();
    ASSERT_TRUE(settled());
    // The item is marked as failed by hand while its file stays readable, so a retry is bound to
    // succeed.
    engine->store()->markFailed(item(plan).id, std::nullopt);
    ASSERT_EQ(engine->status().counts.unreadable, 1);
    EXPECT_EQ(call(EngineMethod::rescan), "{}");
    // The three counts are checked together because an item taken up again may first be waiting:
    // unreadable is then already 0 though nothing is indexed. The one unit shows that its text is
    // back.
    ASSERT_TRUE(waitUntil([&] {
        const auto counts = engine->status().counts;
        return counts.unreadable == 0 && counts.waiting == 0 && counts.units == 1;
    }));
}

TEST_F(EngineRequests, DeleteIndexEmptiesAtOnceAndRebuilds) {
    write("plan.md", "The launch plan.");
    start(std::nullopt, homeWalk.walk());
    ASSERT_TRUE(settled());
    ASSERT_EQ(engine->vectors()->count(), 1u);

    // The walk is held before the index is deleted. Otherwise the rescan could refill the store
    // before the emptied state is read below.
    homeWalk.gate.setOpen(false);
    EXPECT_EQ(call(EngineMethod::deleteIndex), "{}");
    const EngineStatus emptied = engine->status();
    EXPECT_EQ(emptied.counts.items, 0);
    EXPECT_TRUE(emptied.isScanning);
    EXPECT_EQ(engine->vectors()->count(), 0u);
    // The name of the model is in the store even while the index is empty, so the rebuild does not
    // start without it.
    EXPECT_EQ(engine->store()->meta("model_id"), "hashing-256");
    homeWalk.gate.setOpen(true);

    ASSERT_TRUE(settled());
    EXPECT_EQ(engine->status().counts.items, 1);
    EXPECT_EQ(engine->vectors()->count(), 1u);
}

TEST_F(EngineRequests, APayloadThatDoesNotDecodeFailsBeforeAnythingIsDone) {
    const fs::path plan = write("plan.md", "The launch plan.");
    start();
    ASSERT_TRUE(settled());
    const std::int64_t revision = engine->indexer()->settingsRevision();
    // Far under the frame limit, and far too deep for any record.
    const std::string deep = nestedArrays(100000);
    // These are the methods that fail on a bad payload. Stats is not among them because it falls
    // back to its default, and the rest take no payload.
    for (EngineMethod method :
         {EngineMethod::related, EngineMethod::search, EngineMethod::cancelSearch, EngineMethod::settings,
          EngineMethod::feedback, EngineMethod::log, EngineMethod::touch}) {
        // The four payloads fail at different points: no text at all, JSON cut short, valid JSON
        // of the wrong shape, and nesting so deep that decoding it must end in an error and not in
        // an exhausted stack.
        for (const std::string& payload : {std::string(), std::string("{"), std::string("[1]"), deep}) {
            // Only the first 16 characters go into the trace, as the deep payload would flood the
            // output of a failing test.
            SCOPED_TRACE(std::string(rawValue(method)) + " " + payload.substr(0, 16));
            EXPECT_THROW(call(method, payload), json::DecodingError);
        }
    }
    EXPECT_THROW(call(EngineMethod::cancelSearch, R"({"session":"not a session","revision":1})"),
                 json::DecodingError);
    EXPECT_THROW(call(EngineMethod::search, R"({"text":"harbour"})"), json::DecodingError);
    EXPECT_THROW(call(EngineMethod::feedback, R"({"entryID":1,"itemID":1,"position":0,"outcome":"liked"})"),
                 json::DecodingError);
    // A path that is no string touches nothing.
    EXPECT_THROW(call(EngineMethod::touch, "17"), json::DecodingError);
    // None of the failed calls above may have left a trace: the settings revision, the last use
    // and the journal are as they were before.
    EXPECT_EQ(engine->indexer()->settingsRevision(), revision);
    EXPECT_FALSE(lastUsed(plan));
    EXPECT_EQ(json::parse(call(EngineMethod::stats, "30"))["pulls"], 0);
    // The methods that read no payload ignore whatever comes.
    EXPECT_EQ(json::parse(call(EngineMethod::status, "{"))["ready"], true);
}

}  // namespace
}  // namespace nimbret::testsupport
