#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <fstream>
#include <map>

#include "NimbretCore/store/IndexStore.h"
#include "NimbretCore/store/IndexStoreSQL.h"
#include "StoreTestSupport.h"
#include "platform/database/DatabaseError.h"

namespace nimbret {
namespace {

using db::Connection;
using testsupport::permissions;
using testsupport::TemporaryFolder;

// Whether this file system keeps user extended attributes (tmpfs before Linux 6.6 does not).
bool keepsUserAttributes(const std::filesystem::path& folder) {
    auto probe = folder / "probe";
    { std::ofstream(probe.string()) << "x"; }
    bool kept = ::setxattr(probe.c_str(), "user.nimbret.probe", "1", 1, 0) == 0;
    std::filesystem::remove(probe);
    return kept;
}

std::vector<std::string> schema(db::Database& database) {
    return database.read([](Connection& db) {
        std::vector<std::string> out;
        for (const auto& row :
             db.fetchAll("SELECT type, name, tbl_name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' "
                         "ORDER BY type, name")) {
            out.push_back(row.get<std::string>("type") + " " + row.get<std::string>("name") + " " +
                          row.get<std::string>("tbl_name") + " " +
                          row.optional<std::string>("sql").value_or(""));
        }
        return out;
    });
}

std::map<std::tuple<std::string, std::string, int>, std::int64_t> itemCounts(db::Database& database) {
    return database.read([](Connection& db) {
        std::map<std::tuple<std::string, std::string, int>, std::int64_t> out;
        for (const auto& row : db.fetchAll("SELECT source, kind, state, n FROM item_count")) {
            out[{row.get<std::string>("source"), row.get<std::string>("kind"), row.get<int>("state")}] =
                row.get<std::int64_t>("n");
        }
        return out;
    });
}

std::int64_t scalar(db::Database& database, const std::string& sql) {
    return database.read([&](Connection& db) { return db.fetchOne(sql)->get<std::int64_t>(0); });
}

TEST(IndexDatabase, NewStoreCreatesAPrivateFolderAndHardenedFiles) {
    TemporaryFolder folder;
    IndexStore store(folder.url("data/Nimbret/index.sqlite"));
    EXPECT_EQ(store.url(), folder.url("data/Nimbret/index.sqlite"));
    EXPECT_TRUE(store.hasStatusCounts());
    EXPECT_EQ(permissions(folder.path() / "data"), 0700u);
    EXPECT_EQ(permissions(folder.path() / "data/Nimbret"), 0700u);
    EXPECT_EQ(store.pool().read(db::Migrator::appliedIdentifiers),
              (std::vector<std::string>{"v1", "v2", "v3-messages", "v4-pending-order", "v5-status-counts",
                                        "v6-never-shown"}));
    EXPECT_EQ(store.pool().configuration().label, "index.sqlite");
    const bool attributes = keepsUserAttributes(folder.path());
    for (const char* name : {"index.sqlite", "index.sqlite-wal", "index.sqlite-shm"}) {
        auto path = folder.path() / "data/Nimbret" / name;
        EXPECT_EQ(permissions(path), 0600u) << name;
        if (attributes) {
            char value[16] = {};
            EXPECT_EQ(::getxattr(path.c_str(), "user.xdg.robots.backup", value, sizeof value), 5) << name;
            EXPECT_EQ(std::string(value), "false");
        }
    }
    // Every connection enforces foreign keys.
    EXPECT_EQ(scalar(store.pool(), "PRAGMA foreign_keys"), 1);
}

// A database written by "v1" alone, with the rows a store of that time wrote: a text unit and an image unit
// of one item share the locator p3 and their text (and both got a full-text row), another image unit has
// its own text.
void writeVersionOneDatabase(const std::string& path) {
    db::DatabasePool pool(path);
    IndexStore::migrator().migrate(pool, "v1");
    pool.write([](Connection& db) {
        db.execute(
            "INSERT INTO item (id, source, path, kind, title, size, created, modified, signature, state) "
            "VALUES\n"
            "  (1, 'file', '/a/report.pdf', 'pdf', 'report.pdf', 10, 1, 2, '10-2-0', 1),\n"
            "  (2, 'file', '/a/photo.jpg', 'image', 'photo.jpg', 20, 1, 2, '20-2-0', 0),\n"
            "  (3, 'notes', 'notes:x', 'note', 'x', 30, 1, 2, '30-2-0', 1),\n"
            "  (4, 'file', '/a/other.pdf', 'pdf', 'other.pdf', 10, 1, 2, '10-2-0', 1);\n"
            "INSERT INTO unit (id, item_id, kind, locator, text, vector) VALUES\n"
            "  (10, 1, 0, 'p3', 'quarterly numbers', x'003c'),\n"
            "  (11, 1, 1, 'p3', 'quarterly numbers', x'003c'),\n"
            "  (12, 1, 1, 'p4', 'a chart', x'003c'),\n"
            "  (13, 3, 0, '', 'note text', x'003c');\n"
            "INSERT INTO unit_fts (rowid, title, text) SELECT unit.id, item.title, unit.text\n"
            "  FROM unit JOIN item ON item.id = unit.item_id;");
    });
}

TEST(IndexDatabase, VersionOneDatabaseMigratesToTheSchemaOfANewOne) {
    TemporaryFolder folder;
    IndexStore fresh(folder.url("fresh/index.sqlite"));
    const std::string oldPath = (folder.path() / "old.sqlite").string();
    writeVersionOneDatabase(oldPath);

    IndexStore migrated(URL::fileURL(oldPath));
    EXPECT_EQ(schema(migrated.pool()), schema(fresh.pool()));
    EXPECT_EQ(migrated.pool().read(db::Migrator::appliedIdentifiers),
              (std::vector<std::string>{"v1", "v2", "v3-messages", "v4-pending-order", "v5-status-counts",
                                        "v6-never-shown"}));

    // "v2" dropped only the duplicate full-text row of the image unit; every unit stayed.
    auto ftsRows = migrated.pool().read([](Connection& db) {
        std::vector<std::int64_t> out;
        for (const auto& row : db.fetchAll("SELECT rowid FROM unit_fts ORDER BY rowid"))
            out.push_back(row.get<std::int64_t>(0));
        return out;
    });
    EXPECT_EQ(ftsRows, (std::vector<std::int64_t>{10, 12, 13}));
    EXPECT_EQ(scalar(migrated.pool(), "SELECT count(*) FROM unit"), 4);

    // "v5-status-counts" backfilled the counters from the existing rows.
    using Key = std::tuple<std::string, std::string, int>;
    EXPECT_EQ(itemCounts(migrated.pool()),
              (std::map<Key, std::int64_t>{
                  {{"file", "image", 0}, 1}, {{"file", "pdf", 1}, 2}, {{"notes", "note", 1}, 1}}));
    EXPECT_EQ(scalar(migrated.pool(), "SELECT n FROM unit_count WHERE id = 1"), 4);
    // The old rows read as items without a message reference.
    EXPECT_FALSE(migrated.item("/a/report.pdf")->message.has_value());
}

TEST(IndexDatabase, WaitingItemsAreTakenThroughTheirPartialIndex) {
    TemporaryFolder folder;
    IndexStore store(folder.url("index.sqlite"));
    // The statement of pending(): the partial index serves it only while both repeat the same literals.
    const std::string plan = store.pool().read([](Connection& db) {
        std::string details;
        for (const auto& row : db.fetchAll(
                 "EXPLAIN QUERY PLAN SELECT * FROM item WHERE state = " + sql::literal(ItemState::waiting) +
                 " ORDER BY " + sql::picturesLast() + ", modified DESC LIMIT 10")) {
            details += row.get<std::string>("detail") + "\n";
        }
        return details;
    });
    EXPECT_NE(plan.find("item_pending"), std::string::npos) << plan;
    EXPECT_EQ(plan.find("TEMP B-TREE"), std::string::npos) << "no sorting apart from the index:\n" << plan;
}

TEST(IndexDatabase, NeverShownItemsAreReadThroughTheirPartialIndex) {
    TemporaryFolder folder;
    IndexStore store(folder.url("index.sqlite"));
    // The statement of neverShown(), read on every search: no pass over the item table.
    const std::string plan = store.pool().read([](Connection& db) {
        std::string details;
        for (const auto& row : db.fetchAll("EXPLAIN QUERY PLAN SELECT id FROM item WHERE never_show = 1"))
            details += row.get<std::string>("detail") + "\n";
        return details;
    });
    EXPECT_NE(plan.find("COVERING INDEX item_never_show"), std::string::npos) << plan;
}

TEST(IndexDatabase, TriggersKeepFullTextAndCountersInStep) {
    TemporaryFolder folder;
    IndexStore store(folder.url("index.sqlite"));
    auto& pool = store.pool();
    pool.write([](Connection& db) {
        db.execute(
            "INSERT INTO item (id, source, path, kind, title, size, created, modified, signature) VALUES\n"
            "  (1, 'file', '/a.png', 'image', 'a.png', 1, 0, 0, 's'), (2, 'file', '/b.png', 'image', "
            "'b.png', 1, 0, 0, 's');\n"
            "INSERT INTO unit (id, item_id, kind, locator, text, vector) VALUES\n"
            "  (1, 1, 1, '', 'one', x''), (2, 1, 0, 'c0', 'two', x''), (3, 2, 1, '', 'three', x'');\n"
            "INSERT INTO unit_fts (rowid, title, text) SELECT id, 't', text FROM unit;");
    });
    using Key = std::tuple<std::string, std::string, int>;
    EXPECT_EQ(itemCounts(pool), (std::map<Key, std::int64_t>{{{"file", "image", 0}, 2}}));
    EXPECT_EQ(scalar(pool, "SELECT n FROM unit_count"), 3);

    // A title change leaves the counters; a state change moves one count, creating the new triple's row.
    pool.write([](Connection& db) { db.execute("UPDATE item SET title = 'new' WHERE id = 1"); });
    EXPECT_EQ(itemCounts(pool), (std::map<Key, std::int64_t>{{{"file", "image", 0}, 2}}));
    pool.write([](Connection& db) { db.execute("UPDATE item SET state = 1 WHERE id = 1"); });
    EXPECT_EQ(itemCounts(pool),
              (std::map<Key, std::int64_t>{{{"file", "image", 0}, 1}, {{"file", "image", 1}, 1}}));

    // Deleting an item takes its units and their full-text rows along and counts them down.
    pool.write([](Connection& db) { db.execute("DELETE FROM item WHERE id = 1"); });
    EXPECT_EQ(scalar(pool, "SELECT count(*) FROM unit"), 1);
    EXPECT_EQ(scalar(pool, "SELECT count(*) FROM unit_fts"), 1);
    EXPECT_EQ(scalar(pool, "SELECT n FROM unit_count"), 1);
    // A bulk deletion goes through the triggers too, and emptied triples keep their rows at 0.
    pool.write([](Connection& db) { db.execute("DELETE FROM item"); });
    EXPECT_EQ(itemCounts(pool),
              (std::map<Key, std::int64_t>{{{"file", "image", 0}, 0}, {{"file", "image", 1}, 0}}));
    EXPECT_EQ(scalar(pool, "SELECT n FROM unit_count"), 0);
    EXPECT_EQ(scalar(pool, "SELECT count(*) FROM unit_fts"), 0);
}

TEST(IndexDatabase, ReadOnlyOpenCreatesOnlyTheMissingCompanions) {
    TemporaryFolder folder;
    auto missing = folder.path() / "missing" / "index.sqlite";
    EXPECT_THROW(IndexStore(URL::fileURL(missing.string()), true), db::DatabaseError);
    EXPECT_FALSE(std::filesystem::exists(missing.parent_path()));

    // A database of "v1" and "v2" only, without its companions.
    const std::string path = (folder.path() / "old.sqlite").string();
    {
        db::DatabasePool pool(path);
        IndexStore::migrator().migrate(pool, "v2");
    }
    std::filesystem::remove(path + "-wal");
    std::filesystem::remove(path + "-shm");
    // As a read-write open leaves it. (SQLite gives empty companions the database file's mode.)
    ::chmod(path.c_str(), 0600);
    IndexStore store(URL::fileURL(path), true);
    EXPECT_FALSE(store.hasStatusCounts());
    EXPECT_EQ(store.pool().configuration().label, "index.sqlite (read-only)");
    for (const char* suffix : {"-wal", "-shm"}) {
        EXPECT_TRUE(std::filesystem::exists(path + suffix)) << suffix;
        EXPECT_EQ(permissions(path + suffix), 0600u) << suffix;
    }
    // Nothing was migrated, and nothing can be written.
    EXPECT_EQ(store.pool().read(db::Migrator::appliedIdentifiers), (std::vector<std::string>{"v1", "v2"}));
    EXPECT_EQ(store.pending(10).size(), 0u);
    EXPECT_THROW(store.retryFailed(), db::DatabaseError);
}

}  // namespace
}  // namespace nimbret
