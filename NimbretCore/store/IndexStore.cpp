#include "NimbretCore/store/IndexStore.h"

#include "NimbretCore/store/FullTextRanking.h"
#include "NimbretCore/store/IndexStoreSQL.h"
#include "NimbretCore/store/PrivateDatabase.h"
#include "platform/files/FileError.h"
#include "platform/files/FileSystem.h"

namespace nimbret {

namespace {

// The full-text tables of the index and the stemming database tokenise alike, so that a word stemmed for term
// statistics matches the terms of the index.
constexpr const char* tokenizer = "porter unicode61 remove_diacritics 2";

std::string stemmerSchema() {
    return std::string("CREATE VIRTUAL TABLE stem USING fts5(word, tokenize='") + tokenizer +
           "');\n"
           "CREATE VIRTUAL TABLE stem_terms USING fts5vocab(stem, instance);";
}

std::string schemaV1() {
    return std::string(R"sql(CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL
);
CREATE TABLE item (
    id INTEGER PRIMARY KEY,
    source TEXT NOT NULL,
    path TEXT NOT NULL UNIQUE,
    kind TEXT NOT NULL,
    title TEXT NOT NULL,
    size INTEGER NOT NULL,
    created REAL NOT NULL,
    modified REAL NOT NULL,
    last_used REAL,
    metadata_only INTEGER NOT NULL DEFAULT 0,
    -- Size and modification date: a changed signature re-indexes the item.
    signature TEXT NOT NULL,
    -- 0: waiting, 1: indexed, 2: couldn't be read.
    state INTEGER NOT NULL DEFAULT 0,
    never_show INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX item_state ON item(state, kind);
CREATE TABLE unit (
    id INTEGER PRIMARY KEY,
    item_id INTEGER NOT NULL REFERENCES item(id) ON DELETE CASCADE,
    kind INTEGER NOT NULL,
    locator TEXT NOT NULL,
    text TEXT NOT NULL,
    vector BLOB NOT NULL
);
CREATE INDEX unit_item ON unit(item_id);
CREATE VIRTUAL TABLE unit_fts USING fts5(title, text, tokenize=')sql") +
           tokenizer + R"sql(');
CREATE VIRTUAL TABLE unit_vocab USING fts5vocab(unit_fts, row);
CREATE TRIGGER unit_ad AFTER DELETE ON unit BEGIN
    DELETE FROM unit_fts WHERE rowid = old.id;
END;
)sql";
}

// Image units lose the full-text rows that repeat a text unit of the same item at the same place.
std::string schemaV2() {
    return R"sql(DELETE FROM unit_fts WHERE rowid IN (
    SELECT image.id FROM unit AS image
    JOIN unit AS text ON text.item_id = image.item_id AND text.locator = image.locator AND text.text = image.text
    WHERE image.kind = )sql" +
           sql::literal(UnitKind::image) + " AND text.kind = " + sql::literal(UnitKind::text) + "\n);\n";
}

constexpr const char* schemaV3 = "ALTER TABLE item ADD COLUMN message BLOB;";

// The order in which waiting items are taken for indexing.
std::string schemaV4() {
    return "CREATE INDEX item_pending ON item(state, (" + sql::picturesLast() +
           "), modified DESC)\n    WHERE state = " + sql::literal(ItemState::waiting) + ";";
}

constexpr const char* schemaV5 = R"sql(CREATE INDEX item_source_path ON item(source, path);
CREATE TABLE item_count (
    source TEXT NOT NULL,
    kind TEXT NOT NULL,
    state INTEGER NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (source, kind, state)
) WITHOUT ROWID;
INSERT INTO item_count (source, kind, state, n)
    SELECT source, kind, state, count(*) FROM item GROUP BY source, kind, state;
CREATE TABLE unit_count (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    n INTEGER NOT NULL
);
INSERT INTO unit_count (id, n) SELECT 1, count(*) FROM unit;
CREATE TRIGGER item_count_ai AFTER INSERT ON item BEGIN
    INSERT INTO item_count (source, kind, state, n) VALUES (new.source, new.kind, new.state, 1)
        ON CONFLICT (source, kind, state) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER item_count_ad AFTER DELETE ON item BEGIN
    UPDATE item_count SET n = n - 1 WHERE source = old.source AND kind = old.kind AND state = old.state;
END;
CREATE TRIGGER item_count_au AFTER UPDATE OF source, kind, state ON item
    WHEN old.source != new.source OR old.kind != new.kind OR old.state != new.state BEGIN
    UPDATE item_count SET n = n - 1 WHERE source = old.source AND kind = old.kind AND state = old.state;
    INSERT INTO item_count (source, kind, state, n) VALUES (new.source, new.kind, new.state, 1)
        ON CONFLICT (source, kind, state) DO UPDATE SET n = n + 1;
END;
CREATE TRIGGER unit_count_ai AFTER INSERT ON unit BEGIN
    UPDATE unit_count SET n = n + 1 WHERE id = 1;
END;
CREATE TRIGGER unit_count_ad AFTER DELETE ON unit BEGIN
    UPDATE unit_count SET n = n - 1 WHERE id = 1;
END;
)sql";

// The items never to show, read on every search, without a pass over the whole item table.
constexpr const char* schemaV6 = "CREATE INDEX item_never_show ON item(never_show) WHERE never_show = 1;";

}  // namespace

db::Migrator IndexStore::migrator() {
    db::Migrator migrator;
    migrator.registerMigration("v1", [](db::Connection& db) { db.execute(schemaV1()); });
    migrator.registerMigration("v2", [](db::Connection& db) { db.execute(schemaV2()); });
    migrator.registerMigration("v3-messages", [](db::Connection& db) { db.execute(schemaV3); });
    migrator.registerMigration("v4-pending-order", [](db::Connection& db) { db.execute(schemaV4()); });
    migrator.registerMigration("v5-status-counts", [](db::Connection& db) { db.execute(schemaV5); });
    migrator.registerMigration("v6-never-shown", [](db::Connection& db) { db.execute(schemaV6); });
    return migrator;
}

IndexStore::IndexStore(URL url, bool readOnly) : url_(std::move(url)) {
    stemmer_ = std::make_unique<db::DatabaseQueue>(":memory:");
    stemmer_->write([](db::Connection& db) { db.execute(stemmerSchema()); });
    if (readOnly) {
        openReadOnly();
    } else {
        openReadWrite();
    }
}

void IndexStore::openReadWrite() {
    db::DatabaseConfiguration configuration;
    configuration.label = "index.sqlite";
    // With the write-ahead log, a commit then reaches the disk at the next checkpoint instead of at once: a
    // crash of the process loses nothing, a power cut at most the last commits and never the database's
    // consistency, and the many small writes of scans and changed files spare a disk flush each.
    // Reads through a memory map of the file (up to 1 GiB of it) find their pages in the system's page cache
    // instead of copying each one with a read call: a search reads thousands of pages of items and units.
    // A checkpoint (the log copied into the database) waits on a disk for the log's and the database's
    // flushes; the writer runs one when the log holds 8192 pages (32 MiB of 4 KiB pages) rather than SQLite's
    // 1000, so that a scan's stream of one-item commits pays for far fewer, and the log stays bounded.
    configuration.prepareDatabase = [](db::Connection& db) {
        db.execute("PRAGMA synchronous = NORMAL");
        db.execute("PRAGMA mmap_size = 1073741824");
        db.execute("PRAGMA wal_autocheckpoint = 8192");
        fulltext::addPhraseFrequencies(db);
    };
    pool_ = openPrivateDatabase(url_.path(), std::move(configuration), migrator());
    hasStatusCounts_ = true;
}

void IndexStore::openReadOnly() {
    const auto& disk = files::system();
    const std::string path = url_.path();
    if (disk.status(path).exists()) {
        // A read-only connection to a write-ahead-log database needs its companions; an empty one stands in
        // for each that is missing. Never replaces one that exists, nor reports a failure: the opening below
        // says what is wrong.
        for (const char* suffix : {"-wal", "-shm"}) {
            try {
                disk.createNewFile(path + suffix)->close();
            } catch (const files::FileError&) {
            }
        }
    }
    db::DatabaseConfiguration configuration;
    configuration.label = "index.sqlite (read-only)";
    configuration.readOnly = true;
    configuration.prepareDatabase = fulltext::addPhraseFrequencies;
    pool_ = std::make_unique<db::DatabasePool>(path, configuration);
    hasStatusCounts_ = pool_->read(
        [](db::Connection& db) { return db.tableExists("item_count") && db.tableExists("unit_count"); });
}

}  // namespace nimbret
