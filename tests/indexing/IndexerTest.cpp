/*
 * Checks the indexer's state outside indexing runs: how its progress is turned into JSON and back,
 * what it reports before any work, and what changing the settings does. An update stores the new
 * settings, raises the revision, clears the file scan issues and removes the stored items that the
 * change leaves out, together with their vectors. Only the difference between old and new settings
 * is acted on, so items recorded later under an unchanged exclusion stay.
 */
#include <gtest/gtest.h>

#include "indexing/IndexerFixture.h"
#include "messages/ChatDatabase.h"
#include "platform/database/DatabaseError.h"
#include "store/StoreTestSupport.h"

namespace nimbret {
namespace {

using testsupport::fileItem;
using testsupport::messageItem;
using Phase = IndexProgress::Phase;
using json::Json;

TEST(IndexProgressTest, EncodesTheFourCountsAndTheReasonOnlyWhenPresent) {
    // Comparing whole objects also proves that `pausedReason` is left out when there is none,
    // rather than written as null.
    EXPECT_EQ(json::encode(IndexProgress{}),
              Json::parse(R"({"phase":"idle","scanned":0,"done":0,"total":0})"));
    IndexProgress paused{Phase::paused, 3, 4, 9, "Low Power Mode is on"};
    Json encoded = json::encode(paused);
    EXPECT_EQ(encoded["phase"], "paused");
    EXPECT_EQ(encoded["pausedReason"], "Low Power Mode is on");
    EXPECT_EQ(json::decode<IndexProgress>(encoded), paused);
}

TEST(IndexProgressTest, DecodingRequiresTheCountsAndAKnownPhase) {
    struct Case {
        const char* json;
        std::optional<IndexProgress> expected;  // nothing: decoding fails
    };
    // A null reason counts as none. Phase names are matched exactly, so "Idle" fails where "idle"
    // would pass, and a missing `done` or `phase` is an error, not a default.
    const Case cases[] = {
        {R"({"phase":"scanning","scanned":5,"done":0,"total":0})", IndexProgress{Phase::scanning, 5}},
        {R"({"phase":"indexing","scanned":0,"done":1,"total":2,"pausedReason":null})",
         IndexProgress{Phase::indexing, 0, 1, 2}},
        {R"({"phase":"Idle","scanned":0,"done":0,"total":0})", std::nullopt},
        {R"({"phase":"stopped","scanned":0,"done":0,"total":0})", std::nullopt},
        {R"({"phase":"idle","scanned":0,"total":0})", std::nullopt},
        {R"({"scanned":0,"done":0,"total":0})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        if (c.expected) {
            EXPECT_EQ(json::decode<IndexProgress>(Json::parse(c.json)), *c.expected);
        } else {
            EXPECT_THROW(json::decode<IndexProgress>(Json::parse(c.json)), json::DecodingError);
        }
    }
}

class IndexerTest : public testsupport::IndexerFixture {};

TEST_F(IndexerTest, StartsIdleWithNothingReadOrWritten) {
    auto indexer = makeIndexer(homeSettings());
    EXPECT_EQ(indexer->progress(), IndexProgress{});
    EXPECT_TRUE(indexer->fileScanIssues().empty());
    EXPECT_EQ(indexer->settingsRevision(), 0);
    EXPECT_TRUE(indexer->politeness());
    // Files have no second part in their content revision, while messages start it at 0; the first
    // part agrees with the settings revision, as the next test shows for notes.
    EXPECT_EQ(indexer->contentRevision(ItemSource::file), (Indexer::ContentRevision{0, std::nullopt}));
    EXPECT_EQ(indexer->contentRevision(ItemSource::messages), (Indexer::ContentRevision{0, 0}));
    EXPECT_EQ(indexer->messagesReader().database().url(), ChatDatabase::defaultURL());
    EXPECT_EQ(store->counts().items, 0);
    indexer->setPoliteness(false);
    EXPECT_FALSE(indexer->politeness());
}

TEST_F(IndexerTest, EveryUpdateRaisesTheRevisionAndEmptiesTheIssues) {
    auto settings = homeSettings();
    // An include that doesn't exist gives the scan exactly one issue, which the update then has to
    // clear.
    settings.includes = {(folder / "missing").string()};
    auto indexer = makeIndexer(settings);
    indexer->scanFiles();
    ASSERT_EQ(indexer->fileScanIssues().size(), 1u);

    indexer->update(settings);  // the same settings
    EXPECT_EQ(indexer->settingsRevision(), 1);
    EXPECT_TRUE(indexer->fileScanIssues().empty());
    EXPECT_EQ(indexer->contentRevision(ItemSource::notes), (Indexer::ContentRevision{1, std::nullopt}));
    indexer->update(settings);
    EXPECT_EQ(indexer->settingsRevision(), 2);
}

TEST_F(IndexerTest, AnUpdateTellsWhetherTheSettingsChangedAndIsReadWithItsRevision) {
    auto indexer = makeIndexer(homeSettings());
    SourceSettings other = homeSettings();
    other.notes = false;
    // The return value compares with the settings in force, not with those at the start: `other`
    // counts as a change once, then not again, and going back counts too.
    EXPECT_FALSE(indexer->update(homeSettings()));
    EXPECT_TRUE(indexer->update(other));
    EXPECT_FALSE(indexer->update(other));
    EXPECT_TRUE(indexer->update(homeSettings()));
    const Indexer::Sources sources = indexer->sources();
    EXPECT_EQ(sources.settings, homeSettings());
    // Four calls make revision 4, though only two of them changed anything.
    EXPECT_EQ(sources.revision, 4);
}

TEST_F(IndexerTest, UpdateRemovesWhatTheNewSettingsLeaveOutWithItsVectors) {
    const std::string docs = (home / "Docs").string();
    const std::string inside = docs + "/a.txt";
    const std::string sibling = (home / "DocsOld/b.txt").string();
    const std::string report = (home / "report.pdf").string();
    Item note = fileItem("notes:N1", ItemKind::note);
    note.source = ItemSource::notes;
    // One item for each way of being left out: by folder, by kind, and by source, with a message's
    // photo beside the message itself. DocsOld and the items of other sources show what must
    // survive.
    for (const Item& item : {fileItem(inside), fileItem(sibling), fileItem(report, ItemKind::pdf), note,
                             messageItem(7), messageItem(7, ":photo:P")}) {
        store->record(item, "s");
    }
    const std::int64_t insideUnit = index(inside);
    const std::int64_t reportUnit = index(report);
    const std::int64_t siblingUnit = index(sibling);
    auto indexer = makeIndexer(homeSettings());
    auto stored = [&] {
        std::vector<std::string> all;
        for (auto source : {ItemSource::file, ItemSource::notes, ItemSource::messages}) {
            auto paths = storedPaths(source);
            all.insert(all.end(), paths.begin(), paths.end());
        }
        return all;
    };

    auto settings = homeSettings();
    settings.excludes = {docs};  // without the trailing slash: DocsOld is not inside it
    indexer->update(settings);
    EXPECT_EQ(stored(),
              (std::vector<std::string>{sibling, report, "notes:N1", "messages:7", "messages:7:photo:P"}));
    EXPECT_FALSE(hasVector(insideUnit));
    EXPECT_TRUE(hasVector(siblingUnit));

    // An exclude that was already there removes nothing again.
    store->record(fileItem(inside), "s");
    indexer->update(settings);
    EXPECT_TRUE(store->item(inside));

    settings.notes = false;
    indexer->update(settings);
    EXPECT_TRUE(storedPaths(ItemSource::notes).empty());
    // Notes off before and after: a note item recorded meanwhile stays.
    store->record(note, "s");
    indexer->update(settings);
    EXPECT_EQ(storedPaths(ItemSource::notes), std::vector<std::string>{"notes:N1"});

    settings.excludedKinds = {ItemKind::pdf};
    indexer->update(settings);
    EXPECT_FALSE(store->item(report));
    EXPECT_FALSE(hasVector(reportUnit));
    EXPECT_TRUE(hasVector(siblingUnit));

    // Turning messages off takes the photo item with it, as both belong to the same source.
    settings.messages = false;
    indexer->update(settings);
    EXPECT_TRUE(storedPaths(ItemSource::messages).empty());
    // `inside` is back because it was recorded again after its removal, and no later update
    // excluded its folder anew; likewise the note.
    EXPECT_EQ(stored(), (std::vector<std::string>{inside, sibling, "notes:N1"}));
}

TEST_F(IndexerTest, AFailedRemovalKeepsTheItemsAndTheirVectors) {
    const std::string report = (home / "report.pdf").string();
    store->record(fileItem(report, ItemKind::pdf), "s");
    const std::int64_t unit = index(report);
    store->pool().write([](db::Connection& db) {
        db.execute("CREATE TRIGGER refuse BEFORE DELETE ON item BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    });
    auto indexer = makeIndexer(homeSettings());
    auto settings = homeSettings();
    settings.excludedKinds = {ItemKind::pdf};
    EXPECT_THROW(indexer->update(settings), db::DatabaseError);
    // The settings and the revision are already in force when the removal fails; the exception
    // doesn't undo them.
    EXPECT_EQ(indexer->settings(), settings);
    EXPECT_EQ(indexer->settingsRevision(), 1);
    EXPECT_TRUE(store->item(report));
    // Vectors may go only once the items are gone; otherwise a failed delete would leave an
    // indexed item without its vector.
    EXPECT_TRUE(hasVector(unit));
}

}  // namespace
}  // namespace nimbret
