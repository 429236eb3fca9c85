/*
 * Runs an index store on a real database and checks how items move between waiting, indexed and
 * unreadable, and which units, full-text rows and lookup results they leave behind. The usual path
 * is record, which gives the identifier and tells whether indexing is needed, then replaceUnits or
 * markFailed under the same signature. A signature that no longer matches makes the late write do
 * nothing, so results for an older version of an item cannot land on a newer one. The tests share
 * a fixture that opens a fresh store for each of them and reads the tables with SQL where the
 * store's own methods would hide the detail.
 */
#include "NimbretCore/store/IndexStore.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "NimbretCore/store/HalfPrecision.h"
#include "NimbretCore/store/VectorIndex.h"
#include "StoreTestSupport.h"
#include "platform/database/DatabaseError.h"

namespace nimbret {
namespace {

using db::Connection;
using testsupport::fileItem;
using testsupport::messageItem;
using testsupport::TemporaryFolder;

// GoogleTest builds a new fixture object for each test, so a test starts from an empty database
// and cannot rely on rows of another.
class IndexStoreTest : public ::testing::Test {
  protected:
    // Declared before the store because members are destroyed in reverse order: the store goes
    // first, while its folder still exists.
    TemporaryFolder folder;
    IndexStore store{folder.url("index.sqlite")};

    // The query must yield a row, since the result is dereferenced unchecked. A count(*) does so
    // even over an empty table, while a lookup by id needs an existing item.
    std::int64_t scalar(const std::string& sql, const db::Arguments& arguments = {}) {
        return store.pool().read(
            [&](Connection& db) { return db.fetchOne(sql, arguments)->get<std::int64_t>(0); });
    }
    // Gives the stored number: 0 is waiting, 1 indexed and 2 unreadable.
    int state(std::int64_t id) {
        return static_cast<int>(scalar("SELECT state FROM item WHERE id = ?", {id}));
    }

    // Both identifiers are left at 0, as the store assigns the real ones when it writes the unit.
    // The default vector holds values that half precision represents exactly, so tests can compare
    // what they read back with ==.
    static IndexStore::UnitVector unit(UnitKind kind, Locator locator, std::string text,
                                       std::vector<float> vector = {0.5f, -0.25f}) {
        return {Unit{0, 0, kind, locator, std::move(text)}, std::move(vector)};
    }
    // Records `item` and gives it one text unit, so that it is indexed.
    std::int64_t indexed(const Item& item, const std::string& signature = "s") {
        // The signature goes to both calls, or replaceUnits would take the item as changed and
        // leave it waiting.
        auto id = store.record(item, signature).id;
        store.replaceUnits(id, item.title, {unit(UnitKind::text, Locator::chunk(0), "text of " + item.title)},
                           signature);
        return id;
    }
};

// Takes a copy, so the caller's vector keeps its order. It is used where a lookup's order is not
// part of what the test checks.
template <class T>
std::vector<T> sorted(std::vector<T> values) {
    std::sort(values.begin(), values.end());
    return values;
}

TEST_F(IndexStoreTest, RecordTracksSignaturesAndStates) {
    auto item = fileItem("/docs/a.txt");
    auto first = store.record(item, "100-1000-0");
    EXPECT_TRUE(first.needsIndexing);
    EXPECT_GT(first.id, 0);
    // Still waiting: needs indexing again, under the same identifier.
    EXPECT_EQ(store.record(item, "100-1000-0"), (IndexStore::Recorded{first.id, true}));
    store.replaceUnits(first.id, item.title, {unit(UnitKind::text, Locator::chunk(0), "hello")},
                       "100-1000-0");
    EXPECT_EQ(state(first.id), 1);
    // An indexed item with an unchanged signature needs no work, and recording it again must not
    // send it back to waiting.
    EXPECT_EQ(store.record(item, "100-1000-0"), (IndexStore::Recorded{first.id, false}));
    EXPECT_EQ(state(first.id), 1);
    EXPECT_TRUE(store.pending(10).empty());

    // A new signature sends it back to waiting with the new fields.
    item.title = "renamed";
    item.kind = ItemKind::pdf;
    EXPECT_EQ(store.record(item, "200-1000-0"), (IndexStore::Recorded{first.id, true}));
    EXPECT_EQ(state(first.id), 0);
    auto pending = store.pending(10);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].title, "renamed");
    EXPECT_EQ(pending[0].kind, ItemKind::pdf);
    // The waiting item comes with its current signature, the one that a later replaceUnits or
    // markFailed has to match.
    EXPECT_EQ(store.waitingItem(first.id)->signature, "200-1000-0");

    // An unreadable item with an unchanged signature stays unreadable.
    store.markFailed(first.id, std::nullopt);
    EXPECT_EQ(store.record(item, "200-1000-0"), (IndexStore::Recorded{first.id, false}));
    EXPECT_EQ(state(first.id), 2);
    // The lookup finds waiting items alone, so an unreadable one gives nothing although its row
    // exists.
    EXPECT_FALSE(store.waitingItem(first.id).has_value());
}

TEST_F(IndexStoreTest, LastUsedIsNeverLowered) {
    auto item = fileItem("/docs/a.txt");
    auto id = store.record(item, "s").id;
    // The first insert without a time stores NULL, unlike the second record below, which turns it
    // into 0. Both must read as no last use.
    EXPECT_EQ(scalar("SELECT last_used IS NULL FROM item WHERE id = ?", {id}), 1);
    store.record(item, "s");  // without a last-used time over NULL: stores 0
    EXPECT_EQ(scalar("SELECT last_used = 0 FROM item WHERE id = ?", {id}), 1);
    EXPECT_FALSE(store.item("/docs/a.txt")->lastUsed.has_value());

    // The times arrive falling, 5000, 4000 and 3000, through touch and then through record. Both
    // ways have to keep the larger value, so 5000 stays.
    store.touch("/docs/a.txt", Date::fromUnixSeconds(5000));
    store.touch("/docs/a.txt", Date::fromUnixSeconds(4000));
    item.lastUsed = Date::fromUnixSeconds(3000);
    store.record(item, "s");
    EXPECT_EQ(store.item("/docs/a.txt")->lastUsed, Date::fromUnixSeconds(5000));
    store.touch("/elsewhere", Date::fromUnixSeconds(9000));  // unknown path: nothing happens
    EXPECT_EQ(scalar("SELECT count(*) FROM item"), 1);
}

TEST_F(IndexStoreTest, PendingTakesDocumentsBeforeImagesNewestFirst) {
    // new.jpg has the highest time, 40, yet comes after both documents, because the kind is
    // compared before the time. The limit of 3 then cuts off old.jpg, the last in that order.
    store.record(fileItem("/p/old.jpg", ItemKind::image, 10), "s");
    store.record(fileItem("/p/new.jpg", ItemKind::image, 40), "s");
    store.record(fileItem("/p/old.txt", ItemKind::document, 20), "s");
    store.record(fileItem("/p/new.txt", ItemKind::document, 30), "s");
    std::vector<std::string> paths;
    for (const auto& item : store.pending(3)) paths.push_back(item.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/p/new.txt", "/p/old.txt", "/p/new.jpg"}));
    EXPECT_TRUE(store.pending(0).empty());
    // SQLite reads a negative LIMIT as no limit, so passing -1 straight through would return all
    // four waiting items.
    EXPECT_TRUE(store.pending(-1).empty());
}

TEST_F(IndexStoreTest, ItemsReadBackWithEveryField) {
    // The optional fields are filled so that the comparison with the stored item would show one
    // that is lost on the way.
    auto item = messageItem(42, ":photo:1");
    item.message->conversationURL = URL::parse("imessage://someone%40example.com");
    item.message->attachmentPath = "/att/1.jpg";
    item.lastUsed = Date::fromUnixSeconds(700);
    item.metadataOnly = true;
    // The identifier is copied into the expected item, as the comparison includes it.
    item.id = store.record(item, "sig").id;
    EXPECT_EQ(store.item(item.path), item);
    // An unknown identifier is left out of the result and is no error.
    auto byID = store.items(std::vector<std::int64_t>{item.id, 999});
    ASSERT_EQ(byID.size(), 1u);
    EXPECT_EQ(byID.at(item.id), item);
    EXPECT_FALSE(store.item("/nothing").has_value());
    EXPECT_TRUE(store.items({}).empty());

    // Stored values outside the known forms read with their fallbacks.
    store.pool().write([&](Connection& db) {
        // Written with SQL because the store's typed methods cannot produce such a source or kind.
        // The item must stay readable: it falls back to a file, a document and no message
        // reference.
        db.execute("UPDATE item SET source = 'elsewhere', kind = 'hologram', message = x'7b7d' WHERE id = ?",
                   {item.id});
    });
    auto odd = *store.item(item.path);
    EXPECT_EQ(odd.source, ItemSource::file);
    EXPECT_EQ(odd.kind, ItemKind::document);
    EXPECT_FALSE(odd.message.has_value());
}

TEST_F(IndexStoreTest, LookupsBySourceKindAndFlag) {
    auto a = store.record(fileItem("/d/a.pdf", ItemKind::pdf), "s").id;
    auto b = store.record(fileItem("/d/b.jpg", ItemKind::image), "s").id;
    auto m = store.record(messageItem(7), "h").id;
    EXPECT_EQ(store.paths(ItemSource::file),
              (std::unordered_map<std::string, std::int64_t>{{"/d/a.pdf", a}, {"/d/b.jpg", b}}));
    EXPECT_EQ(sorted(store.itemIDs(ItemSource::file)), sorted(std::vector<std::int64_t>{a, b}));
    EXPECT_EQ(store.itemIDs(ItemSource::messages), std::vector<std::int64_t>{m});
    // A lookup by kind crosses the sources: one hit is a file, the other a message.
    EXPECT_EQ(sorted(store.itemIDs(std::set<ItemKind>{ItemKind::pdf, ItemKind::message})),
              sorted(std::vector<std::int64_t>{a, m}));
    // An empty set means no kinds and not all of them. The type is spelled out because itemIDs
    // also takes a source or a list of folders.
    EXPECT_TRUE(store.itemIDs(std::set<ItemKind>{}).empty());
    // The static selections work on the caller's connection, so several of them can share one
    // read.
    store.pool().read([&](Connection& db) {
        auto signatures = IndexStore::selectSignatures(db, ItemSource::file);
        EXPECT_EQ(signatures.at("/d/b.jpg"), (IndexStore::IDSignature{b, "s"}));
        // Item a has no units yet and is therefore still waiting, which this selection requires.
        EXPECT_EQ(IndexStore::selectWaitingSignature(db, a), "s");
    });
    store.setNeverShow(b, true);
    EXPECT_EQ(store.neverShown(), std::unordered_set<std::int64_t>{b});
    store.setNeverShow(b, false);
    EXPECT_TRUE(store.neverShown().empty());
}

TEST_F(IndexStoreTest, MessageRowsAreFoundAndRequeuedWithTheirPhotos) {
    auto message = indexed(messageItem(12));
    auto photo = indexed(messageItem(12, ":photo:a"));
    // The path of message 123 also begins with "messages:12", so a bare prefix match would wrongly
    // take it in. A match must end after the number or go on with a colon, as the photo's path
    // does.
    auto other = indexed(messageItem(123));
    store.pool().read([&](Connection& db) {
        auto found = IndexStore::selectMessageSignatures(db, 12);
        EXPECT_EQ(found.size(), 2u);
        EXPECT_EQ(found.at("messages:12").id, message);
        EXPECT_EQ(found.at("messages:12:photo:a").id, photo);
    });
    store.pool().write([](Connection& db) {
        // The repeated identifier must do no harm.
        IndexStore::requeueMessages(db, std::vector<std::int64_t>{12, 12});
    });
    EXPECT_EQ(state(message), 0);
    EXPECT_EQ(state(photo), 0);
    EXPECT_EQ(state(other), 1);
}

TEST_F(IndexStoreTest, FolderLookupsMatchWholePathComponents) {
    auto x = store.record(fileItem("/Users/a/Docs/x.pdf"), "s").id;
    // Docs2 starts with the same characters as Docs but is another folder, so the match has to end
    // at a slash.
    store.record(fileItem("/Users/a/Docs2/y.pdf"), "s");
    auto deep = store.record(fileItem("/Users/a/Docs/sub/z.txt"), "s").id;
    // This path has 14 characters but 15 bytes, as the accent takes two. SQLite counts characters
    // in text, so a prefix length measured in bytes would miss the files inside.
    const std::string accented = "/Users/a/Cafe\xcc\x81";  // "e" + combining acute accent
    auto cafe = store.record(fileItem(accented + "/menu.txt"), "s").id;

    EXPECT_EQ(sorted(store.itemIDs(std::vector<std::string>{"/Users/a/Docs"})),
              sorted(std::vector<std::int64_t>{x, deep}));
    EXPECT_EQ(store.itemIDs(std::vector<std::string>{accented}), std::vector<std::int64_t>{cafe});
    // A trailing slash makes no difference, and the result is not freed of duplicates: a file
    // found through two given folders appears twice.
    EXPECT_EQ(store.itemIDs(std::vector<std::string>{"/Users/a/Docs/sub/", "/Users/a/Docs/sub"}),
              (std::vector<std::int64_t>{deep, deep}));
    EXPECT_TRUE(store.itemIDs(std::vector<std::string>{}).empty());

    auto plain = store.fileItems(std::vector<std::string>{"/Users/a/Docs"});
    auto slashed = store.fileItems(std::vector<std::string>{"/Users/a/Docs/"});
    EXPECT_EQ(plain.size(), 2u);
    EXPECT_EQ(plain.count("/Users/a/Docs/x.pdf"), 1u);
    EXPECT_EQ(plain.count("/Users/a/Docs2/y.pdf"), 0u);
    EXPECT_EQ(slashed.size(), plain.size());
    // Here the overlap disappears, because the result is keyed by path: z.txt lies in both folders
    // but counts once.
    EXPECT_EQ(store.fileItems(std::vector<std::string>{"/Users/a/Docs", "/Users/a/Docs/sub"}).size(), 2u);
    // Without an argument the lookup covers all file items, here four, whereas an empty folder
    // list given to itemIDs finds nothing.
    EXPECT_EQ(store.fileItems().size(), 4u);
    EXPECT_EQ(store.fileItems().at("/Users/a/Docs/x.pdf").signature, "s");
}

TEST_F(IndexStoreTest, ReplaceUnitsChecksTheSignatureAndWritesFullTextOnce) {
    auto item = fileItem("/d/deck.pdf", ItemKind::pdf);
    auto id = store.record(item, "v1").id;
    // The first two units share page 2 and their text, so one full-text row serves both. The image
    // on page 3 has the same words at another place and keeps its own row, which makes 3 units but
    // 2 rows.
    auto result = store.replaceUnits(id, "Deck",
                                     {unit(UnitKind::text, Locator::page(2), "same words"),
                                      unit(UnitKind::image, Locator::page(2), "same words"),
                                      unit(UnitKind::image, Locator::page(3), "same words")},
                                     "v1");
    ASSERT_EQ(result.added.size(), 3u);
    EXPECT_TRUE(result.removed.empty());
    EXPECT_EQ(result.added[1].itemID, id);
    EXPECT_EQ(result.added[1].locator, Locator::page(2));
    EXPECT_EQ(scalar("SELECT count(*) FROM unit_fts"), 2);
    // The added units come back in the order given, so index 1 is the image on page 2, the one
    // without a row.
    EXPECT_EQ(scalar("SELECT count(*) FROM unit_fts WHERE rowid = ?", {result.added[1].id}), 0);
    EXPECT_EQ(
        scalar("SELECT count(*) FROM unit_fts WHERE rowid = ? AND title = 'Deck'", {result.added[2].id}), 1);

    // Stored vectors read back as the nearest half values.
    auto stored = store.units(id);
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].unit, result.added[0]);
    EXPECT_EQ(stored[0].vector, (std::vector<float>{0.5f, -0.25f}));
    auto vectors = store.vectors(std::vector<std::int64_t>{result.added[2].id});
    EXPECT_EQ(vectors.at(result.added[2].id), (std::vector<float>{0.5f, -0.25f}));
    EXPECT_EQ(store.units(std::vector<std::int64_t>{result.added[0].id}).at(result.added[0].id),
              result.added[0]);

    // The item changed meanwhile: nothing is replaced.
    store.record(item, "v2");
    auto stale = store.replaceUnits(id, "Deck", {unit(UnitKind::text, Locator::whole(), "new")}, "v1");
    EXPECT_TRUE(stale.added.empty() && stale.removed.empty());
    EXPECT_EQ(store.units(id).size(), 3u);
    EXPECT_EQ(scalar("SELECT count(*) FROM unit_fts"), 2);
    // The item is still waiting, so its new version remains to be indexed.
    EXPECT_EQ(state(id), 0);

    // Without a signature, the replacement always happens.
    auto replaced =
        store.replaceUnits(id, "Deck", {unit(UnitKind::text, Locator::whole(), "new")}, std::nullopt);
    EXPECT_EQ(sorted(replaced.removed),
              sorted(std::vector<std::int64_t>{result.added[0].id, result.added[1].id, result.added[2].id}));
    // The old rows left with their units, and the one new unit brought its own.
    EXPECT_EQ(scalar("SELECT count(*) FROM unit_fts"), 1);
    EXPECT_EQ(state(id), 1);

    // A missing item fails the whole write.
    EXPECT_THROW(store.replaceUnits(9999, "x", {unit(UnitKind::text, Locator::whole(), "x")}, std::nullopt),
                 db::DatabaseError);
    // The one unit is "new" from the replacement before. The failed call left nothing behind.
    EXPECT_EQ(scalar("SELECT count(*) FROM unit"), 1);
}

TEST_F(IndexStoreTest, RemovalWorksAcrossBatchesAndRemoveAllKeepsMeta) {
    std::vector<std::int64_t> ids;
    // The SQL sets state 1 directly, so these items count as indexed without a call to
    // replaceUnits.
    store.pool().write([&](Connection& db) {
        for (int i = 0; i < 1001; ++i) {
            db.execute(
                "INSERT INTO item (source, path, kind, title, size, created, modified, signature, state)\n"
                "VALUES ('file', ?, 'document', 't', 1, 0, 0, 's', 1)",
                {"/many/" + std::to_string(i)});
            // The identifier has to be read before the next insert, which would replace it with
            // that of the unit.
            ids.push_back(db.lastInsertedRowID());
            db.execute("INSERT INTO unit (item_id, kind, locator, text, vector) VALUES (?, 0, '', 't', x'')",
                       {ids.back()});
        }
        db.execute("INSERT INTO meta (key, value) VALUES ('model_id', 'm')");
    });
    auto removed = store.remove(ids);
    EXPECT_EQ(removed.size(), 1001u);
    EXPECT_EQ(scalar("SELECT count(*) FROM item"), 0);
    // The counter has to reach 0 through the deletion itself, as nothing here recounts the units.
    EXPECT_EQ(scalar("SELECT n FROM unit_count"), 0);
    EXPECT_TRUE(store.remove({}).empty());

    indexed(fileItem("/d/a.txt"));
    store.removeAll();
    // Counts are never negative, so the sum is 0 only if all three tables are empty.
    EXPECT_EQ(scalar("SELECT count(*) FROM item") + scalar("SELECT count(*) FROM unit") +
                  scalar("SELECT count(*) FROM unit_fts"),
              0);
    EXPECT_EQ(scalar("SELECT count(*) FROM meta"), 1);
    // Emptied counter rows stay with n at 0, which gives a sum of 0. Over a table without rows,
    // SQL's sum would be NULL.
    EXPECT_EQ(scalar("SELECT sum(n) FROM item_count"), 0);
}

TEST_F(IndexStoreTest, FailedItemsAreMarkedOnlyUnderTheirSignature) {
    auto id = store.record(fileItem("/d/a.txt"), "current").id;
    // The item is recorded as "current", so a failure reported for "outdated" is ignored and the
    // item keeps waiting.
    store.markFailed(id, "outdated");
    EXPECT_EQ(state(id), 0);
    store.markFailed(id, "current");
    EXPECT_EQ(state(id), 2);
    // Sends the unreadable item back to waiting under its old signature.
    store.retryFailed();
    EXPECT_EQ(state(id), 0);
    // Without a signature there is nothing to compare, and the item is marked in any case.
    store.markFailed(id, std::nullopt);
    EXPECT_EQ(state(id), 2);
}

TEST_F(IndexStoreTest, VisibleUnitsDropChangedHiddenAndWaitingItems) {
    std::vector<IndexStore::ItemUnit> pairs;
    for (const char* path :
         {"/v/keep.txt", "/v/touched.txt", "/v/hidden.txt", "/v/waiting.txt", "/v/renamed.txt"}) {
        auto id = indexed(fileItem(path));
        // Each pair is a snapshot taken while the item is indexed. The changes below make some
        // snapshots differ from the stored rows, and visibleUnits has to tell which still hold.
        pairs.push_back({*store.item(path), store.units(id)[0].unit});
    }
    // A new last-used time alone does not make a snapshot outdated, so this unit stays visible.
    store.touch("/v/touched.txt", Date::fromUnixSeconds(99999));
    store.setNeverShow(pairs[2].item.id, true);
    // The new signature puts the item back to waiting, which hides its unit although the unit is
    // still stored.
    store.record(pairs[3].item, "changed");
    auto renamed = pairs[4].item;
    renamed.title = "new title";
    // The signature is the same as before, so here it is the title that no longer agrees with the
    // snapshot.
    store.record(renamed, "s");
    auto gone = pairs[0];
    // The item of this pair is visible, but no unit has this identifier, so the pair must drop out
    // while the first one with the same item stays.
    gone.unit.id = 424242;
    pairs.push_back(gone);
    EXPECT_EQ(store.visibleUnits(pairs),
              (std::unordered_set<std::int64_t>{pairs[0].unit.id, pairs[1].unit.id}));
    EXPECT_TRUE(store.visibleUnits({}).empty());
}

TEST_F(IndexStoreTest, LoadVectorsSkipsVectorsOfAnotherLength) {
    // With a single 1 the wide vector has length 1, so its dot product with itself is exactly 1.0,
    // the score expected below. The narrow vector has 4 values where the index takes 768.
    std::vector<float> wide(768, 0.0f), narrow(4, 0.5f);
    wide[0] = 1.0f;
    auto id = store.record(fileItem("/d/a.pdf"), "s").id;
    auto added = store
                     .replaceUnits(id, "a",
                                   {{Unit{0, 0, UnitKind::text, Locator::page(0), "t"}, wide},
                                    {Unit{0, 0, UnitKind::image, Locator::page(1), "i"}, wide},
                                    {Unit{0, 0, UnitKind::text, Locator::page(2), "n"}, narrow}},
                                   "s")
                     .added;
    VectorIndex index(768);
    store.loadVectors(index);
    // The narrow vector is passed over without an error, and loading goes on with the rest.
    EXPECT_EQ(index.count(), 2u);
    // The text and the image unit have equal vectors, so only the requested kind separates them:
    // each search allows 5 hits and gets one.
    EXPECT_EQ(index.search(wide, UnitKind::text, 5), (std::vector<VectorIndex::Hit>{{added[0].id, 1.0f}}));
    EXPECT_EQ(index.search(wide, UnitKind::image, 5), (std::vector<VectorIndex::Hit>{{added[1].id, 1.0f}}));
}

TEST_F(IndexStoreTest, ContentStampFollowsUnitsAndIndexedItems) {
    EXPECT_EQ(store.contentStamp(), "0/0/0/0.0/0.0");
    auto item = fileItem("/d/a.txt");
    item.modified = Date::fromUnixSeconds(1.5);
    item.size = 12;
    auto id = indexed(item);
    auto unitID = store.units(id)[0].unit.id;
    // The first and third numbers are counts, with the identifier of the newest unit between them.
    // The last two are sums, here the time 1.5 and the size 12.
    EXPECT_EQ(store.contentStamp(), "1/" + std::to_string(unitID) + "/1/1.5/12.0");

    // Large totals keep the positional form.
    auto large = fileItem("/d/b.txt");
    large.modified = Date::fromUnixSeconds(1'700'000'000);
    // Together with the 12 of the first item this makes exactly 5000000. A stream's default format
    // with six significant digits would print that as 5e+06, and would round the sum of the times
    // as well.
    large.size = 5'000'000 - 12;
    const auto lastUnitID = store.units(indexed(large))[0].unit.id;
    EXPECT_EQ(store.contentStamp(), "2/" + std::to_string(lastUnitID) + "/2/1700000001.5/5000000.0");
}

}  // namespace
}  // namespace nimbret
