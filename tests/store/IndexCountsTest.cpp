/*
 * Checks what an index store reports about itself: totals, statuses by source and meta values. The
 * tests that need a database open one in their own temporary folder, so no rows pass between them.
 * An item is waiting once it is recorded, indexed once its units are stored under the same
 * signature, and unreadable once it is marked failed; the expected numbers follow from these
 * steps. One test sets the counts of a read-only store without counter tables against those of the
 * same file after migration. The last test needs no store and fixes the JSON form of both result
 * types.
 */
#include <gtest/gtest.h>

#include "NimbretCore/store/IndexStore.h"
#include "StoreTestSupport.h"

namespace nimbret {
namespace {

using db::Connection;
using testsupport::fileItem;
using testsupport::TemporaryFolder;

// Both calls must pass the same signature, or the replacement is skipped and the item stays
// waiting. Each call leaves the item with one unit, so two indexed items give a unit count of 2.
void index(IndexStore& store, const Item& item) {
    auto id = store.record(item, "s").id;
    store.replaceUnits(id, item.title, {{Unit{0, 0, UnitKind::text, Locator::whole(), "t"}, {0.0f}}}, "s");
}

// The source is set apart from the path because the statuses group by source.
Item note(const std::string& id) {
    Item item = fileItem("notes:" + id, ItemKind::note);
    item.source = ItemSource::notes;
    return item;
}

TEST(IndexCounts, EmptyIndex) {
    TemporaryFolder folder;
    IndexStore store(folder.url("index.sqlite"));
    auto counts = store.counts();
    EXPECT_EQ(counts, IndexCounts{});
    EXPECT_EQ(json::encodeText(counts), R"({"items":0,"waiting":0,"unreadable":0,"units":0,"indexed":[]})");
    auto statuses = store.sourceStatuses();
    // A source without items still has its entry, and the order is fixed: file, notes, messages.
    // Other tests pick a status by this position.
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(statuses[0], (SourceStatus{ItemSource::file, 0, 0, 0, std::nullopt}));
    EXPECT_EQ(statuses[1], (SourceStatus{ItemSource::notes, 0, 0, 0, std::nullopt}));
    EXPECT_EQ(statuses[2], (SourceStatus{ItemSource::messages, 0, 0, 0, std::nullopt}));
}

TEST(IndexCounts, CountsStatesKindsAndSources) {
    TemporaryFolder folder;
    IndexStore store(folder.url("index.sqlite"));
    index(store, fileItem("/a.pdf", ItemKind::pdf));
    index(store, fileItem("/b.pdf", ItemKind::pdf));
    // Recorded but given no units, so this is the one waiting item.
    store.record(note("n1"), "s");
    auto unreadable = store.record(fileItem("/c.png", ItemKind::image), "s").id;
    store.markFailed(unreadable, std::nullopt);

    // The 4 items are 2 indexed PDFs, 1 waiting note and 1 unreadable image. The note and the
    // image have no entry in the map by kind, which takes indexed items alone.
    auto counts = store.counts();
    EXPECT_EQ(counts.items, 4);
    EXPECT_EQ(counts.waiting, 1);
    EXPECT_EQ(counts.unreadable, 1);
    EXPECT_EQ(counts.units, 2);
    EXPECT_EQ(counts.indexed, (std::map<ItemKind, std::int64_t>{{ItemKind::pdf, 2}}));
    EXPECT_EQ(counts.indexedTotal(), 2);
    auto statuses = store.sourceStatuses();
    EXPECT_EQ(statuses[0], (SourceStatus{ItemSource::file, 2, 0, 1, std::nullopt}));
    EXPECT_EQ(statuses[1], (SourceStatus{ItemSource::notes, 0, 1, 0, std::nullopt}));

    // Once every indexed image is gone its emptied counter rows stay, but it has no entry.
    auto image = store.record(fileItem("/d.png", ItemKind::image), "s");
    // Recording the same path again keeps the identifier, so image.id below names the item indexed
    // here.
    index(store, fileItem("/d.png", ItemKind::image));
    EXPECT_EQ(store.counts().indexed.at(ItemKind::image), 1);
    store.remove(std::vector<std::int64_t>{image.id});
    EXPECT_EQ(store.counts().indexed.count(ItemKind::image), 0u);
    // Read from the table itself, since counts() has to pass over rows whose n is 0.
    EXPECT_EQ(store.pool().read([](Connection& db) {
        return db.fetchOne("SELECT count(*) FROM item_count WHERE kind = 'image' AND state = 1 AND n = 0")
            ->get<std::int64_t>(0);
    }),
              1);
}

TEST(IndexCounts, LastCheckedIsReadOnlyFromAWholeDecimalNumber) {
    TemporaryFolder folder;
    IndexStore store(folder.url("index.sqlite"));
    struct Case {
        const char* text;
        std::optional<double> seconds;
    };
    // The text must be a number from its first to its last character. A sign and an exponent are
    // accepted, but a plain strtod would also take " 17", "inf", "0x10" and the 17 of "17abc".
    const Case cases[] = {
        {"1700000000.25", 1700000000.25}, {"+12", 12.0},      {"1e3", 1000.0},       {" 17", std::nullopt},
        {"17abc", std::nullopt},          {"", std::nullopt}, {"inf", std::nullopt}, {"0x10", std::nullopt},
    };
    // The key is overwritten in each round, so a rejected text must also displace the time before
    // it: " 17" comes after "1e3" and must not leave 1000 standing.
    for (const auto& c : cases) {
        store.setMeta("checked_messages", c.text);
        auto status = store.sourceStatuses()[2];
        if (c.seconds) {
            ASSERT_TRUE(status.lastChecked.has_value()) << c.text;
            EXPECT_EQ(status.lastChecked->unixSeconds(), *c.seconds) << c.text;
        } else {
            EXPECT_FALSE(status.lastChecked.has_value()) << c.text;
        }
    }
    // The value stored for messages does not show up in the file source.
    EXPECT_FALSE(store.sourceStatuses()[0].lastChecked.has_value());
}

TEST(IndexCounts, MetaValuesAreInsertedAndReplaced) {
    TemporaryFolder folder;
    IndexStore store(folder.url("index.sqlite"));
    EXPECT_FALSE(store.meta("model_id").has_value());
    store.setMeta("model_id", "first");
    // The quote and the SQL behind it must come back unchanged, as data and not as part of the
    // statement.
    store.setMeta("model_id", "second'); DROP TABLE meta; --");
    EXPECT_EQ(store.meta("model_id"), "second'); DROP TABLE meta; --");
}

TEST(IndexCounts, ReadOnlyDatabaseWithoutCountersCountsTheRows) {
    TemporaryFolder folder;
    const std::string path = (folder.path() / "old.sqlite").string();
    {
        db::DatabasePool pool(path);
        // Stops one step before "v5-status-counts", so the file has items but no counter tables.
        IndexStore::migrator().migrate(pool, "v4-pending-order");
        pool.write([](Connection& db) {
            // The states are 1, 1, 0, 1 and 2. Item 4 is indexed under a kind that ItemKind does
            // not know and has no unit.
            db.execute(
                "INSERT INTO item (id, source, path, kind, title, size, created, modified, signature, state) "
                "VALUES\n"
                "  (1, 'file', '/a.pdf', 'pdf', 'a', 1, 0, 0, 's', 1), (2, 'file', '/b.pdf', 'pdf', 'b', 1, "
                "0, 0, 's', 1),\n"
                "  (3, 'notes', 'notes:n', 'note', 'n', 1, 0, 0, 's', 0), (4, 'file', '/c', 'hologram', 'c', "
                "1, 0, 0, 's', 1),\n"
                "  (5, 'messages', 'messages:1', 'message', 'm', 1, 0, 0, 's', 2);\n"
                "INSERT INTO unit (item_id, kind, locator, text, vector) VALUES (1, 0, '', 't', x''), (2, 0, "
                "'', 't', x'');");
        });
    }
    IndexCounts withoutCounters;
    std::vector<SourceStatus> statusesWithout;
    {
        // This open has to come before the read-write one below, which migrates the file and so
        // adds the counters.
        IndexStore readOnly(URL::fileURL(path), true);
        EXPECT_FALSE(readOnly.hasStatusCounts());
        withoutCounters = readOnly.counts();
        statusesWithout = readOnly.sourceStatuses();
    }
    IndexStore migrated(URL::fileURL(path));
    EXPECT_EQ(withoutCounters, migrated.counts());
    EXPECT_EQ(statusesWithout, migrated.sourceStatuses());
    EXPECT_EQ(withoutCounters.items, 5);
    // Three items are in state 1, but the unknown kind gets no entry, while the total of 5
    // includes it.
    EXPECT_EQ(withoutCounters.indexed, (std::map<ItemKind, std::int64_t>{{ItemKind::pdf, 2}}));
    EXPECT_EQ(withoutCounters.units, 2);
}

TEST(IndexCounts, TravelAsJSONWithAFlatKindArray) {
    // The map becomes one array of kind and count in turn, in the order of the map's keys.
    IndexCounts counts{5, 1, 1, 9, {{ItemKind::document, 12}, {ItemKind::image, 3}}};
    auto text = json::encodeText(counts);
    EXPECT_EQ(text,
              R"({"items":5,"waiting":1,"unreadable":1,"units":9,"indexed":["document",12,"image",3]})");
    EXPECT_EQ(json::decodeText<IndexCounts>(text), counts);
    // Rejected are a missing array, a kind without its count, an unknown kind, and an object in
    // place of the array. The database reading above is more lenient with an unknown kind.
    for (const char* bad : {R"({"items":5,"waiting":1,"unreadable":1,"units":9})",
                            R"({"items":5,"waiting":1,"unreadable":1,"units":9,"indexed":["document"]})",
                            R"({"items":5,"waiting":1,"unreadable":1,"units":9,"indexed":["sculpture",1]})",
                            R"({"items":5,"waiting":1,"unreadable":1,"units":9,"indexed":{"document":1}})"}) {
        EXPECT_THROW(json::decodeText<IndexCounts>(bad), json::DecodingError) << bad;
    }

    SourceStatus status{ItemSource::notes, 1, 2, 3, std::nullopt};
    // A missing time leaves its key out and is not written as null.
    EXPECT_EQ(json::encodeText(status), R"({"source":"notes","indexed":1,"waiting":2,"unreadable":3})");
    // The number in the JSON counts seconds from the reference date, not from the Unix epoch.
    status.lastChecked = Date::sinceReferenceDate(10.5);
    EXPECT_EQ(json::encodeText(status),
              R"({"source":"notes","indexed":1,"waiting":2,"unreadable":3,"lastChecked":10.5})");
    EXPECT_EQ(json::decodeText<SourceStatus>(json::encodeText(status)), status);
    EXPECT_EQ(status.id(), ItemSource::notes);
    EXPECT_THROW(json::decodeText<SourceStatus>(R"({"source":"notes","indexed":1,"waiting":2})"),
                 json::DecodingError);
}

}  // namespace
}  // namespace nimbret
