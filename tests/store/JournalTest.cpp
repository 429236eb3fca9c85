/*
 * Exercises the journal as a database on disk: file permissions, what log and record store,
 * deletion, and the expiry of debug contexts on opening. Tests write through the Journal methods
 * and then read the tables with SQL through its pool, so column names and stored text are checked
 * as well as return values. An entry must be logged before outcomes can be recorded against its
 * ID. The last tests need no database and cover the JSON forms and the Shown conversion.
 */
#include "NimbretCore/store/Journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "NimbretCore/records/Suggestion.h"
#include "StoreTestSupport.h"
#include "platform/database/Migrator.h"

namespace nimbret {
namespace {

using db::Connection;
using testsupport::permissions;
using testsupport::TemporaryFolder;

JournalEntry::Shown shown(std::int64_t itemID, double score = 0.5) {
    Features features;
    features.cosine = 0.25;
    features.recallIntent = true;
    // The unit ID is ten times the item ID, so a mix-up of the two would show in the stored text.
    return JournalEntry::Shown(itemID, itemID * 10, ItemKind::pdf, score, 0.75, features);
}

JournalEntry entry(std::vector<JournalEntry::Shown> suggestions = {},
                   std::optional<std::string> debug = std::nullopt) {
    return JournalEntry{
        JournalEntry::Mode::pull, "com.example.app", "fp", 2.5, std::move(suggestions), debug};
}

class JournalTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    // The extra folder level gives the permission test a parent directory of the journal's own,
    // apart from the temporary folder.
    URL url = folder.url("data/journal.sqlite");

    static std::int64_t count(Journal& journal, const std::string& table) {
        return journal.pool().read([&](Connection& db) {
            // A table name cannot be a bound parameter, so it is joined into the statement;
            // callers pass literal names. count(*) yields a row even for an empty table, so the
            // result can be dereferenced.
            return db.fetchOne("SELECT count(*) FROM " + table)->get<std::int64_t>(0);
        });
    }
};

TEST_F(JournalTest, ItsFolderIsPrivateAndItsFilesOwnerReadWriteOnly) {
    // With this mask new files would normally end up as 0644 and folders as 0755, so the private
    // modes expected below cannot come from the environment. The mask belongs to the whole
    // process, which is why the old one is kept and restored at the end.
    const mode_t umask = ::umask(022);
    const std::filesystem::path path = url.path();
    {
        Journal journal(url);
        // Permissions are read while the journal is open and has been written to, because SQLite
        // keeps the -wal and -shm files only around active use and normally removes them on the
        // last close.
        journal.log(entry(), Date::fromUnixSeconds(100));
        EXPECT_EQ(permissions(path.parent_path()), 0700u);
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(permissions(path.string() + suffix), 0600u) << suffix;
    }
    // A journal left readable by others is made private when it is opened again.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        // The side files may be gone after the close, so only those that exist are loosened.
        if (std::filesystem::exists(path.string() + suffix)) ::chmod((path.string() + suffix).c_str(), 0644);
    }
    {
        Journal journal(url);
        journal.log(entry(), Date::fromUnixSeconds(200));
        for (const char* suffix : {"", "-wal", "-shm"})
            EXPECT_EQ(permissions(path.string() + suffix), 0600u) << suffix;
    }
    ::umask(umask);
}

TEST_F(JournalTest, LogStoresTheEntryAsGivenAndReturnsConsecutiveIds) {
    Journal journal(url);
    EXPECT_EQ(journal.log(entry(), Date::fromUnixSeconds(100)), 1);
    EXPECT_EQ(journal.log(entry({shown(7)}, "why"), Date::fromUnixSeconds(200)), 2);
    // An empty debug text is logged alongside an absent one because the two must remain
    // distinguishable in the table.
    EXPECT_EQ(journal.log(entry({}, ""), Date::fromUnixSeconds(300)), 3);
    auto rows =
        journal.pool().read([](Connection& db) { return db.fetchAll("SELECT * FROM entry ORDER BY id"); });
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].get<std::string>("suggestions"), "[]");
    EXPECT_TRUE(rows[0].isNull("debug_context"));
    // Times are stored as Unix seconds in a floating-point column.
    EXPECT_EQ(rows[1].get<double>("at"), 200);
    EXPECT_EQ(rows[1].get<std::string>("mode"), "pull");
    EXPECT_EQ(rows[1].get<std::string>("bundle_id"), "com.example.app");
    EXPECT_EQ(rows[1].get<double>("dwell"), 2.5);
    EXPECT_EQ(
        rows[1].get<std::string>("suggestions"),
        R"([{"itemID":7,"unitID":70,"kind":"pdf","score":0.5,"confidence":0.75,"features":{"cosine":0.25,)"
        R"("zScore":0.0,"agreement":false,"entityHit":false,"daysSinceTouched":0.0,"fused":0.0,"forgotten":0.0,)"
        R"("novelty":0.0,"recallIntent":true}}])");
    EXPECT_EQ(rows[1].get<std::string>("debug_context"), "why");
    EXPECT_EQ(rows[2].get<std::string>("debug_context"), "");  // empty, not NULL

    // A list that cannot be encoded writes nothing.
    EXPECT_THROW(journal.log(entry({shown(1, std::nan(""))}), Date::fromUnixSeconds(400)),
                 json::EncodingError);
    // JSON has no form for NaN, so encoding the list throws. The count is still three, which shows
    // that no partial row was left behind.
    EXPECT_EQ(count(journal, "entry"), 3);
}

TEST_F(JournalTest, OutcomesNeedAnExistingEntry) {
    Journal journal(url);
    auto id = journal.log(entry({shown(1)}), Date::fromUnixSeconds(100));
    journal.record(Outcome::opened, id, 1, 0, Date::fromUnixSeconds(110));
    journal.record(Outcome::copiedLine, id, 99, 42, Date::fromUnixSeconds(120));  // never shown: still stored
    try {
        // Only one entry was logged, so the next ID refers to nothing and the outcome is refused.
        journal.record(Outcome::opened, id + 1, 7, 3, Date::fromUnixSeconds(130));
        ADD_FAILURE() << "an outcome of a missing entry was stored";
    } catch (const UnknownSuggestionError& error) {
        // The description carries the item, position and entry ID from the call, which lets a log
        // reader find the mismatch.
        EXPECT_STREQ(error.what(),
                     "Unknown suggestion: item 7 at position 3 of journal entry 2, which was never logged.");
    }
    // The two accepted outcomes remain and the refused one added no row.
    EXPECT_EQ(count(journal, "outcome"), 2);
    auto outcome = journal.pool().read(
        [](Connection& db) { return *db.fetchOne("SELECT * FROM outcome WHERE id = 2"); });
    EXPECT_EQ(outcome.get<std::string>("outcome"), "copiedLine");
    EXPECT_EQ(outcome.get<std::int64_t>("position"), 42);
    EXPECT_EQ(outcome.get<double>("at"), 120);
}

TEST_F(JournalTest, DeleteAllEmptiesBothTablesAndRestartsIds) {
    Journal journal(url);
    journal.deleteAll();  // on an empty journal
    auto id = journal.log(entry(), Date::fromUnixSeconds(1));
    journal.log(entry(), Date::fromUnixSeconds(2));
    journal.record(Outcome::dismissed, id, 1, 0, Date::fromUnixSeconds(3));
    journal.deleteAll();
    // Counts are never negative, so a sum of zero means that both tables are empty.
    EXPECT_EQ(count(journal, "entry") + count(journal, "outcome"), 0);
    // Numbering starts over after two earlier entries, so an ID kept from before deleteAll can
    // later name a different entry.
    EXPECT_EQ(journal.log(entry(), Date::fromUnixSeconds(4)), 1);
}

TEST_F(JournalTest, OpeningExpiresDebugContextsAfterFourteenDaysOnce) {
    // Fourteen days are 1,209,600 seconds. The two entries lie one second on either side of that
    // age, so only the older context may be cleared.
    const double now = 2'000'000'000;
    {
        // This journal is opened while still empty, then closed at the end of the block. The
        // entries are therefore first seen by the expiry step when the journal is reopened.
        Journal journal(url, Date::fromUnixSeconds(now));
        journal.log(entry({}, "old"), Date::fromUnixSeconds(now - 1'209'601));
        auto young = journal.log(entry({}, "young"), Date::fromUnixSeconds(now - 1'209'599));
        // IDs are consecutive, so young - 1 is the old entry. Its outcome is equally old and must
        // survive the expiry.
        journal.record(Outcome::opened, young - 1, 5, 0, Date::fromUnixSeconds(now - 1'209'601));
    }
    Journal reopened(url, Date::fromUnixSeconds(now));
    auto rows =
        reopened.pool().read([](Connection& db) { return db.fetchAll("SELECT * FROM entry ORDER BY id"); });
    ASSERT_EQ(rows.size(), 2u);
    // Only the debug context is cleared; the row keeps its fingerprint and suggestions.
    EXPECT_TRUE(rows[0].isNull("debug_context"));
    EXPECT_EQ(rows[0].get<std::string>("fingerprint"), "fp");
    EXPECT_EQ(rows[0].get<std::string>("suggestions"), "[]");
    EXPECT_EQ(rows[1].get<std::string>("debug_context"), "young");
    EXPECT_EQ(count(reopened, "outcome"), 1);
    // Opening the same file twice still leaves a single applied migration.
    EXPECT_EQ(reopened.pool().read(db::Migrator::appliedIdentifiers), std::vector<std::string>{"v1"});
}

TEST(JournalRecords, JSONForms) {
    auto withDebug = entry({shown(3)}, "context");
    auto text = json::encodeText(withDebug);
    EXPECT_EQ(json::decodeText<JournalEntry>(text), withDebug);
    EXPECT_EQ(json::encodeText(entry()).find("debugContext"), std::string::npos);
    // An integer is accepted for dwellSeconds, and the missing debugContext is not an error.
    EXPECT_EQ(json::decodeText<JournalEntry>(
                  R"({"mode":"shadow","bundleID":"b","fingerprint":"f","dwellSeconds":1,"suggestions":[]})")
                  .mode,
              JournalEntry::Mode::shadow);
    // dwellSeconds is required, so leaving it out fails even though every other required key is
    // present.
    EXPECT_THROW(json::decodeText<JournalEntry>(
                     R"({"mode":"pull","bundleID":"b","fingerprint":"f","suggestions":[]})"),
                 json::DecodingError);
    EXPECT_THROW(
        json::decodeText<JournalEntry>(
            R"({"mode":"later","bundleID":"b","fingerprint":"f","dwellSeconds":1,"suggestions":[]})"),
        json::DecodingError);
    // recallIntent is the one feature left out of this text. It reads as false instead of failing,
    // so records written without that key can still be decoded.
    auto lenient = json::decodeText<JournalEntry::Shown>(
        R"({"itemID":1,"unitID":2,"kind":"note","score":1,"confidence":0.5,"features":{"cosine":0,"zScore":0,)"
        R"("agreement":true,"entityHit":false,"daysSinceTouched":3,"fused":0,"forgotten":0,"novelty":0}})");
    EXPECT_FALSE(lenient.features.recallIntent);
    // A value of true, which is not the default, shows that the features were really read.
    EXPECT_TRUE(lenient.features.agreement);

    for (Outcome outcome : allOutcomes) {
        EXPECT_EQ(json::decode<Outcome>(json::encode(outcome)), outcome);
    }
    EXPECT_EQ(json::encodeText(Outcome::copiedLine), "\"copiedLine\"");
    // Outcome names are matched with their case, and only as strings. "useful" is refused because
    // it describes a group of outcomes and is not one itself.
    for (const char* bad : {"\"Opened\"", "\"\"", "\"useful\"", "3"}) {
        EXPECT_THROW(json::decodeText<Outcome>(bad), json::DecodingError) << bad;
    }
    // The flags are matched by position with allOutcomes: the first six outcomes are useful and
    // the last four are not. The loop runs to the size of allOutcomes, so this array needs one
    // flag per outcome, in the same order.
    const bool useful[] = {true, true, true, true, true, true, false, false, false, false};
    for (std::size_t i = 0; i < allOutcomes.size(); ++i) EXPECT_EQ(isUseful(allOutcomes[i]), useful[i]);
}

TEST(JournalRecords, ShownFromASuggestionTakesTheItemsKind) {
    // The item is a message while its unit is an image, so taking the kind from the wrong one
    // would fail the comparison. The IDs 4 and 40 differ for the same reason.
    Suggestion suggestion;
    suggestion.item.id = 4;
    suggestion.item.kind = ItemKind::message;
    suggestion.unit.id = 40;
    suggestion.unit.kind = UnitKind::image;
    suggestion.score = 0.9;
    suggestion.confidence = 0.6;
    suggestion.features.novelty = 0.3;
    EXPECT_EQ(JournalEntry::Shown(suggestion),
              JournalEntry::Shown(4, 40, ItemKind::message, 0.9, 0.6, suggestion.features));
}

}  // namespace
}  // namespace nimbret
