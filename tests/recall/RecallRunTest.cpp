/*
 * Runs whole recalls against a store and vector index that the indexer has filled from four short
 * texts on disk. Each test indexes those texts first, describes a screen as a snapshot, passes it
 * to run and checks the suggestions, the timings or the error that comes back. The embedder is the
 * way into a running recall: it can record the embedded texts, answer with ill-fitting vectors,
 * advance a manual clock or hold a stage until the job is cancelled. One suite also counts SQL
 * statements through a process-wide SQLite hook, which has to be installed before the store is
 * opened and removed afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <thread>

#include "NimbretCore/recall/RecallError.h"
#include "NimbretCore/records/SearchTrace.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/Job.h"
#include "platform/concurrency/JobContext.h"
#include "recall/RecallRunFixture.h"

namespace nimbret {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Four texts on unrelated topics, keyed by their path under the home folder, so a query that
// quotes one has one clear best file. The tests depend on the wording and on the number of files:
// "Halvorsen", for example, stands in the thermostat text alone.
const std::map<std::string, std::string> library = {
    {"garden/compost.txt",
     "Turning the compost heap every fortnight keeps it warm enough to break down kitchen scraps. Add dry "
     "leaves when it smells sour, and water it during long dry spells so the worms stay busy all summer."},
    {"travel/lisbon.txt",
     "Our Lisbon itinerary starts with the tram up to the castle, then custard tarts in Belem and an evening "
     "of fado in Alfama. Book the train to Sintra early because the palace tickets sell out by noon."},
    {"work/thermostat.txt",
     "The thermostat firmware update fixed the drifting temperature readings in the north wing. Halvorsen "
     "signed off the rollout after the overnight test, and the boiler schedule now follows the new sensors."},
    {"work/invoices.txt",
     "Quarterly invoices for the warehouse lease are due at the end of the month. Reconcile the payments "
     "against the ledger and flag any supplier that billed twice for the forklift maintenance contract."},
};

class RecallRunTest : public testsupport::RecallRunFixture {};

// The visible text repeats two clauses of the thermostat file nearly word for word, so that file
// shares far more words with the query than the other three do.
TEST_F(RecallRunTest, AQuotedDocumentComesFirstWithItsReasonAndSnippet) {
    index(library);
    const auto response = recall.run(
        request(looking("Reminder from the meeting: the thermostat firmware update fixed the drifting "
                        "temperature readings, and the boiler schedule follows the new sensors.")),
        Date::now());
    ASSERT_FALSE(response.suggestions.empty());
    const Suggestion& first = response.suggestions.front();
    EXPECT_EQ(first.item.path, path("work/thermostat.txt"));
    EXPECT_THAT(first.reason, HasSubstr(" · from "));
    EXPECT_THAT(first.snippet, HasSubstr("thermostat firmware update"));
    EXPECT_GT(first.score, 0);
    ASSERT_TRUE(first.evidence);
    EXPECT_THAT(first.evidence->text, HasSubstr("thermostat"));
    EXPECT_LE(response.suggestions.size(), 5u);
    // The early response for too little text reports exactly 0, so a value above 0 shows that the
    // run went through its stages.
    EXPECT_GT(response.milliseconds, 0);
    EXPECT_EQ(response.timings, std::nullopt);
    EXPECT_GT(response.query.denseCharacters, 11);
}

// The name stands in the selection and in the thermostat file, while the visible text shares no
// topic with the library. The file therefore has to win through the name, which the reason repeats
// with its capital.
TEST_F(RecallRunTest, AnEntityOfTheSnapshotLeadsTheReason) {
    index(library);
    ContextSnapshot snapshot = looking("Short status notes for the facilities team about the building.");
    snapshot.selection = "Ask Halvorsen whether the rollout is finished";
    const auto response = recall.run(request(snapshot), Date::now());
    ASSERT_FALSE(response.suggestions.empty());
    EXPECT_EQ(response.suggestions.front().item.path, path("work/thermostat.txt"));
    EXPECT_THAT(response.suggestions.front().reason, StartsWith("Mentions Halvorsen · from "));
}

// Takes away three of the four files, each by a different rule: compost by its never-show mark in
// the store, invoices by being the document on screen, and Lisbon by its id in the request. The
// thermostat file is what remains.
TEST_F(RecallRunTest, ExcludedNeverShownAndOnScreenItemsNeverAppear) {
    index(library);
    const std::string text =
        "thermostat firmware update, the Lisbon itinerary with tram and fado, quarterly invoices for the "
        "warehouse lease, and turning the compost heap";
    // The limit of 10 is above the number of files, so a path missing from the result was dropped
    // by a rule and not cut off by the limit.
    auto everything = [&](ContextSnapshot snapshot, std::vector<std::int64_t> exclude) {
        RecallRequest asked = request(std::move(snapshot), 10);
        asked.exclude = std::move(exclude);
        return paths(recall.run(asked, Date::now()));
    };
    // Without this baseline the absences checked below would prove nothing, since a file might
    // simply not have matched.
    ASSERT_EQ(everything(looking(text), {}).size(), 4u);

    const std::int64_t lisbon = store->item(path("travel/lisbon.txt"))->id;
    store->setNeverShow(store->item(path("garden/compost.txt"))->id, true);
    ContextSnapshot onScreen = looking(text);
    onScreen.documentPath = path("work/invoices.txt");
    EXPECT_EQ(everything(onScreen, {lisbon}), std::vector<std::string>{path("work/thermostat.txt")});
}

// Counts the statements that read the never-shown items, on every database connection opened while the
// suite runs.
class RecallStoreReadsTest : public RecallRunTest {
  protected:
    // SQLite runs an auto extension on each connection opened from now on. This function runs
    // before the first fixture object exists, and so before its store opens the database. The cast
    // is needed because the API takes a plain function pointer but calls it with the connection,
    // an error slot and the API table.
    static void SetUpTestSuite() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(&traceConnection)); }
    static void TearDownTestSuite() {
        // Cancelling takes the same pointer as registering. Without it, connections of later
        // suites in the same process would be traced too.
        sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(&traceConnection));
    }

    // Static because the SQLite callbacks are plain functions with no fixture object at hand, and
    // atomic so that counts from connections used on different threads are not lost.
    static inline std::atomic<int> neverShownReads{0};

  private:
    // Called by SQLite while a connection opens. A result other than SQLITE_OK would make the
    // opening fail.
    static int traceConnection(sqlite3* db, const char**, const sqlite3_api_routines*) {
        sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &countStatement, nullptr);
        return SQLITE_OK;
    }
    // For a statement event the last argument is the SQL text with its parameters not filled in.
    // The count therefore depends on the store spelling the condition literally as "never_show =
    // 1"; a bound value or other spacing would not be counted. The event comes once per execution,
    // not per row.
    static int countStatement(unsigned, void*, void*, void* sql) {
        if (std::string_view(static_cast<const char*>(sql)).find("never_show = 1") != std::string_view::npos)
            ++neverShownReads;
        return 0;
    }
};

// One run needs the never-shown items in more than one stage, yet must read them from the store a
// single time and share the result.
TEST_F(RecallStoreReadsTest, ARunReadsTheNeverShownItemsOnce) {
    index(library);
    const std::string text =
        "thermostat firmware update, the Lisbon itinerary with tram and fado, quarterly invoices for the "
        "warehouse lease, and turning the compost heap";
    store->setNeverShow(store->item(path("garden/compost.txt"))->id, true);
    for (const bool reader : {false, true}) {
        SCOPED_TRACE(reader ? "with a Messages reader" : "without a Messages reader");
        // With a reader the passage selector also checks the evidence against the chat database.
        Recall::Options given = options();
        if (reader)
            given.messages =
                std::make_shared<MessagesReader>(URL::fileURL((folder / "none/chat.db").string()));
        // The reader is part of the options a recall is built with, so each round needs a recall
        // of its own.
        const Recall reading = recallWith(std::move(given));
        // Reset right before the run, so that statements from indexing and from marking the item
        // do not count.
        neverShownReads = 0;
        const auto found = paths(reading.run(request(looking(text), 10), Date::now()));
        EXPECT_EQ(neverShownReads, 1);
        EXPECT_EQ(found.size(), 3u);
        EXPECT_EQ(std::count(found.begin(), found.end(), path("garden/compost.txt")), 0);
    }
}

// Pins the limit at 12 characters of dense text. The visible text is empty, so the title alone
// supplies the 11 or 12 characters.
TEST_F(RecallRunTest, TooLittleTextGetsTheEarlyResponseWithoutSearching) {
    index(library);
    struct Case {
        const char* name;
        std::string title;
        bool searched;
    };
    const Case cases[] = {
        {"11 characters", "abcdefghijk", false},
        {"12 characters", "thermostats!", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ContextSnapshot snapshot = looking("", c.title);
        // The counter runs on through the cases, so each case compares it with its value before
        // the run.
        const int before = embedder->queryCalls;
        const auto response = recall.run(request(snapshot), Date::now());
        EXPECT_EQ(embedder->queryCalls - before, c.searched ? 1 : 0);
        EXPECT_EQ(response.query.denseCharacters, c.searched ? 12 : 11);
        if (!c.searched) {
            EXPECT_TRUE(response.suggestions.empty());
            EXPECT_EQ(response.milliseconds, 0);
            EXPECT_EQ(response.timings, std::nullopt);
        }
    }
    // A name is embedded however short the dense text (a selection under 12 characters has none).
    ContextSnapshot named = looking("", "");
    // These are 11 characters, one below the limit, and title and visible text are empty. The one
    // embedding counted below is thus owed to the name.
    named.selection = "a Halvorsen";
    const int before = embedder->queryCalls;
    recall.run(request(named), Date::now());
    EXPECT_EQ(embedder->queryCalls - before, 1);
}

// A vector that can't be compared with the index has to end in a RecallError with a readable
// message, not in an empty response that looks like "nothing found".
TEST_F(RecallRunTest, AQueryVectorThatDoesNotFitTheIndexFailsTheRequest) {
    index(library);
    struct Case {
        const char* name;
        // Holds one inner vector per query text: an empty outer vector means no answer at all,
        // while the second case answers with 8 values against the fixture's dimension of 256.
        std::vector<std::vector<float>> answer;
        std::string message;
    };
    const Case cases[] = {
        {"no vector", {}, "Couldn't search: the embedding model gave no vector for the query."},
        {"a shorter vector",
         {std::vector<float>(8, 0.1f)},
         "Couldn't search: the query vector has 8 values, but the index holds vectors of 256."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        embedder->queryAnswer = c.answer;
        try {
            recall.run(request(looking("the thermostat firmware update and the boiler schedule")),
                       Date::now());
            ADD_FAILURE() << "no error";
        } catch (const RecallError& error) {
            EXPECT_STREQ(error.what(), c.message.c_str());
        }
    }
}

// Visible text and selection are about different files, so the run has two texts to embed: the
// whole context for searching and the selection for judging the evidence.
TEST_F(RecallRunTest, TheFocusTextJudgesTheEvidenceWithASecondVector) {
    index(library);
    ContextSnapshot snapshot =
        looking("Quarterly invoices for the warehouse lease and the supplier that billed twice.");
    snapshot.selection = "custard tarts in Belem and fado in Alfama";
    std::vector<std::string> embedded;
    // Appends the texts of each call, so the size counts embedded texts, however they are spread
    // over calls.
    embedder->onQueries = [&](const std::vector<std::string>& texts) {
        embedded.insert(embedded.end(), texts.begin(), texts.end());
    };
    const auto response = recall.run(request(snapshot), Date::now());
    // The main dense text, then the selection alone.
    ASSERT_EQ(embedded.size(), 2u);
    EXPECT_EQ(embedded[1], snapshot.selection);
    ASSERT_FALSE(response.suggestions.empty());

    // A selection that is the whole dense text is embedded once.
    embedded.clear();
    // Title and visible text are empty, which leaves the selection as the whole dense text; one
    // vector then serves both purposes.
    ContextSnapshot selected = looking("", "");
    selected.selection = "custard tarts in Belem and fado in Alfama";
    recall.run(request(selected), Date::now());
    EXPECT_EQ(embedded.size(), 1u);
}

TEST_F(RecallRunTest, AFailingFullTextSearchStillLeavesTheVectorHits) {
    index(library);
    // Dropped after indexing, so the vector index is already filled. The full-text query now fails
    // inside the run, which must carry on with the vector hits instead of passing the error on.
    store->pool().write([](db::Connection& db) { db.execute("DROP TABLE unit_fts"); });
    const auto response =
        recall.run(request(looking("the thermostat firmware update and the boiler schedule")), Date::now());
    ASSERT_FALSE(response.suggestions.empty());
    EXPECT_EQ(response.suggestions.front().item.path, path("work/thermostat.txt"));
}

TEST_F(RecallRunTest, TheRunAddsItsStagesToABoundSearchTrace) {
    index(library);
    auto trace = std::make_shared<SearchTrace>();
    {
        // The binding lasts until the end of the block, so the run has to happen inside it. The
        // trace itself is shared and can be read afterwards.
        auto binding = SearchTrace::current.bind(trace);
        recall.run(request(looking("the thermostat firmware update and the boiler schedule")), Date::now());
    }
    const SearchTimings timings = trace->timings();
    EXPECT_GT(timings.preparationMilliseconds, 0);
    EXPECT_GT(timings.vectorMilliseconds, 0);
    EXPECT_GT(timings.fullTextMilliseconds, 0);
    EXPECT_GT(timings.rankingMilliseconds, 0);
}

TEST_F(RecallRunTest, TheRunsDurationIsMeasuredOnItsContinuousClock) {
    index(library);
    ManualClock clock;
    Recall::Options timed = options();
    // The options keep the clock's address, so the clock is declared before the recall and
    // outlives it.
    timed.clock = &clock;
    const Recall timing = recallWith(std::move(timed));
    // The query's embedding takes 250 ms of the continuous clock; the wall clock plays no part.
    embedder->onQueries = [&](const auto&) { clock.advance(250ms); };
    const auto response =
        timing.run(request(looking("the thermostat firmware update and the boiler schedule")), Date::now());
    ASSERT_FALSE(response.suggestions.empty());
    // Exact equality works because nothing but the hook advances this clock: one embedding gives
    // 250 ms, two give 500.
    EXPECT_EQ(response.milliseconds, 250.0 * embedder->queryCalls);
}

// Holds the run inside one stage, cancels it there and expects the run itself to notice. The held
// embedding returns normally once cancelled, so the error has to come from a check in the recall
// and not from the embedder.
TEST_F(RecallRunTest, CancellationBetweenStagesEndsTheRunWithTheCancellationError) {
    index(library);
    ContextSnapshot snapshot =
        looking("Quarterly invoices for the warehouse lease and the supplier that billed twice.");
    snapshot.selection = "custard tarts in Belem and fado in Alfama";
    struct Case {
        const char* name;
        int queryCall;  // the query embedding to hold up, from 1; 0 for the passage embedding
    };
    const Case cases[] = {{"while the main query is embedded", 1},
                          {"while the focus text is embedded", 2},
                          {"during passage refinement", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::latch reached(1);
        // Must run once per case, because counting the latch down again below zero is undefined.
        // The call counter and the `held` flag below see to that.
        auto holdUntilCancelled = [&] {
            reached.count_down();
            while (!isCancelled()) std::this_thread::sleep_for(1ms);
        };
        int calls = 0;
        // Both hooks refer to locals of this round, so they are replaced in each round, and
        // value() below waits for the job before those locals go away.
        embedder->onQueries = [&](const auto&) {
            if (++calls == c.queryCall) holdUntilCancelled();
        };
        bool held = false;
        embedder->onPassages = [&] {
            if (c.queryCall == 0 && !std::exchange(held, true)) holdUntilCancelled();
        };
        auto trace = std::make_shared<SearchTrace>();
        // Bound before the job is spawned; the last check of the round shows that the job's run
        // records into this trace.
        auto binding = SearchTrace::current.bind(trace);
        auto job = spawn([&] { return recall.run(request(snapshot), Date::now()); });
        // Waits until the run is really inside the stage, since a cancellation sent earlier would
        // test a different point.
        reached.wait();
        job.cancel();
        EXPECT_THROW(job.value(), CancellationError);
        // Past the ranking start, the ranking time so far is still recorded.
        EXPECT_EQ(trace->timings().rankingMilliseconds > 0, c.queryCall != 1);
    }
}

}  // namespace
}  // namespace nimbret
