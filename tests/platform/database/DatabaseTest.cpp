/*
 * Exercises the SQLite layer against real databases: files in a temporary folder for the pools,
 * mostly in-memory ones for the queues. Work is passed as a function to read or write, which runs
 * it with a Connection inside a transaction and returns its result or lets its exception out. The
 * tests therefore change data in one call and check it in a later one, which shows what was
 * committed. From there they cover values, errors, concurrency, cursors, cached statements and
 * migrations.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <latch>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>

#include "platform/database/DatabaseError.h"
#include "platform/database/DatabasePool.h"
#include "platform/database/DatabaseQueue.h"
#include "platform/database/Migrator.h"
#include "support/TemporaryFolder.h"
#include "support/WaitUntil.h"

namespace nimbret::db {
namespace {

namespace fs = std::filesystem;

// Hides the base's name within this namespace. file() only builds a path and creates nothing,
// which the read-only test relies on when it checks that a missing database stays missing.
class TemporaryFolder : public testsupport::TemporaryFolder {
  public:
    std::string file(const std::string& name) const { return (path() / name).string(); }
};

class DatabaseTest : public ::testing::Test {
  protected:
    // Must stay above path, whose initializer uses it: members are initialized in the order they
    // are declared. The folder also outlives the pools, which are locals of the test bodies.
    TemporaryFolder folder;
    std::string path = folder.file("test.sqlite");
};

// Returns the error so that a test can look at its codes and text after the throw. If f returns
// normally the test is marked failed and goes on with an error of code 0; exceptions of other
// types pass through.
template <class F>
DatabaseError catchDatabaseError(F&& f) {
    try {
        f();
    } catch (const DatabaseError& error) {
        return error;
    }
    ADD_FAILURE() << "no DatabaseError was thrown";
    return DatabaseError(0, "");
}

TEST_F(DatabaseTest, BoundValuesComeBackWithTheirTypesAndNulls) {
    DatabasePool pool(path);
    // Pasted into the SQL this would close the literal and drop the table. Bound as an argument it
    // has to come back unchanged.
    const std::string hostile = "x'); DROP TABLE t; --";
    const Blob bytes{0, 1, 2, 255};
    pool.write([&](Connection& db) {
        db.execute("CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB, n TEXT)");
        db.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                   {std::numeric_limits<std::int64_t>::min(), 0.1, hostile, bytes, nullptr});
        // Covers the values that are easily lost: an empty optional and nullopt must become NULL,
        // an empty blob must not. The explicit length 3 keeps the text after the zero byte, where
        // a plain literal would end at "a".
        db.execute("INSERT INTO t VALUES (?, ?, ?, ?, ?)",
                   {std::int64_t{7}, std::optional<double>(), std::string("a\0b", 3), Blob{}, std::nullopt});
    });
    auto rows = pool.read([](Connection& db) { return db.fetchAll("SELECT * FROM t ORDER BY rowid"); });
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].get<std::int64_t>("i"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(rows[0].get<double>("R"), 0.1);  // names are case-insensitive
    EXPECT_EQ(rows[0].get<std::string>("s"), hostile);
    EXPECT_EQ(rows[0].get<Blob>("b"), bytes);
    EXPECT_TRUE(rows[0].isNull("n"));
    EXPECT_FALSE(rows[0].optional<std::string>("n").has_value());
    EXPECT_EQ(rows[1].get<double>("i"), 7.0);  // an integer widens to a double
    EXPECT_TRUE(rows[1].isNull("r"));
    EXPECT_EQ(rows[1].get<std::string>("s"), std::string("a\0b", 3));
    EXPECT_FALSE(rows[1].isNull("b"));  // an empty blob is not NULL
    EXPECT_TRUE(rows[1].get<Blob>("b").empty());
    // Columns can also be read by position, counted from 0, so 2 is s.
    EXPECT_EQ(rows[1].get<std::string>(2), std::string("a\0b", 3));
}

TEST_F(DatabaseTest, RowDecodingFailuresAreMismatchErrors) {
    DatabaseQueue queue(":memory:");
    auto row =
        queue.read([](Connection& db) { return *db.fetchOne("SELECT NULL AS a, 'text' AS b, 1.5 AS c"); });
    // SQLite's own column functions would convert here without complaint, giving 0 for NULL and
    // for 'text' and 1 for 1.5. Each of these reads must be refused instead, and an unknown column
    // name gives the same code.
    for (auto check : std::vector<std::function<void()>>{
             [&] { row.get<std::int64_t>("a"); },
             [&] { row.get<std::int64_t>("b"); },
             [&] { row.get<std::int64_t>("c"); },
             [&] { row.get<double>("b"); },
             [&] { row.get<std::string>("c"); },
             [&] { row.get<std::string>("missing"); },
         }) {
        EXPECT_EQ(catchDatabaseError(check).code(), SQLITE_MISMATCH);
    }
    // The three columns have the indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_THROW(row.value(3), DatabaseError);
}

TEST_F(DatabaseTest, ErrorsCarryCodeMessageAndStatement) {
    DatabasePool pool(path);
    pool.write([](Connection& db) { db.execute("CREATE TABLE t (k TEXT PRIMARY KEY)"); });
    auto error = catchDatabaseError([&] {
        pool.write([](Connection& db) {
            // The first insert succeeds and the second repeats its key, so the count of 0 further
            // down shows that the good insert was undone as well.
            db.execute("INSERT INTO t VALUES (?)", {"a"});
            db.execute("INSERT INTO t VALUES (?)", {"a"});
        });
    });
    // The extended code holds the primary one in its low byte: 1555 & 0xff is 19,
    // SQLITE_CONSTRAINT.
    EXPECT_EQ(error.code(), SQLITE_CONSTRAINT_PRIMARYKEY);
    EXPECT_EQ(error.primaryCode(), SQLITE_CONSTRAINT);
    EXPECT_NE(error.message().find("UNIQUE constraint failed"), std::string::npos);
    EXPECT_EQ(error.statement(), "INSERT INTO t VALUES (?)");
    EXPECT_NE(std::string(error.what()).find("INSERT INTO t VALUES (?)"), std::string::npos);
    // The failed write rolled back as a whole.
    EXPECT_EQ(pool.read([](Connection& db) { return db.fetchOne("SELECT count(*) FROM t")->get<int>(0); }),
              0);

    // This text fails while it is being compiled, before there is a statement to run, yet the
    // error must still carry it.
    auto syntax = catchDatabaseError([&] { pool.read([](Connection& db) { db.fetchAll("SELEKT 1"); }); });
    EXPECT_EQ(syntax.primaryCode(), SQLITE_ERROR);
    EXPECT_EQ(syntax.statement(), "SELEKT 1");
}

TEST_F(DatabaseTest, ArgumentCountMustMatchTheParameters) {
    DatabasePool pool(path);
    pool.write([](Connection& db) { db.execute("CREATE TABLE t (a, b)"); });
    // One argument too few and one too many are both errors; surplus arguments aren't ignored.
    for (const Arguments& arguments : {Arguments{1}, Arguments{1, 2, 3}}) {
        auto error = catchDatabaseError([&] {
            pool.write([&](Connection& db) { db.execute("INSERT INTO t VALUES (?, ?)", arguments); });
        });
        EXPECT_EQ(error.code(), SQLITE_RANGE);
    }
    // Several statements share one argument list, consumed in order.
    pool.write([](Connection& db) {
        // The first INSERT takes 1 and 2 and the second takes 3, giving the rows (1, 2) and (3,
        // 'x').
        db.execute("INSERT INTO t VALUES (?, ?); INSERT INTO t VALUES (?, 'x');", {1, 2, 3});
    });
    EXPECT_EQ(pool.read([](Connection& db) { return db.fetchAll("SELECT * FROM t ORDER BY a").size(); }), 2u);
    EXPECT_EQ(
        catchDatabaseError([&] {
            // The INSERT uses up the only argument, so nothing is left for the parameter of the
            // SELECT.
            pool.write([](Connection& db) { db.execute("INSERT INTO t VALUES (?, 1); SELECT ?", {1}); });
        }).code(),
        SQLITE_RANGE);
    // A prepared statement stands for exactly one statement, so a second one in the text is an
    // error here, unlike in execute.
    EXPECT_THROW(pool.read([](Connection& db) { db.prepare("SELECT 1; SELECT 2"); }), DatabaseError);
}

TEST_F(DatabaseTest, WriteCommitsOnReturnAndRollsBackOnThrow) {
    DatabasePool pool(path);
    pool.write([](Connection& db) { db.execute("CREATE TABLE t (v)"); });
    auto id = pool.write([](Connection& db) {
        db.execute("INSERT INTO t VALUES (1)");
        // Read inside the same write, because SQLite keeps the last row ID per connection and a
        // later write would change it.
        return db.lastInsertedRowID();
    });
    EXPECT_EQ(id, 1);
    // Unrelated to DatabaseError, so catching exactly this type shows that write rolls back for
    // any exception and passes it on as it was.
    struct Custom : std::runtime_error {
        Custom() : std::runtime_error("custom") {}
    };
    EXPECT_THROW(pool.write([](Connection& db) {
        db.execute("INSERT INTO t VALUES (2)");
        throw Custom();
    }),
                 Custom);
    auto values = pool.read([](Connection& db) {
        std::vector<std::int64_t> out;
        for (auto& row : db.fetchAll("SELECT v FROM t")) out.push_back(row.get<std::int64_t>("v"));
        return out;
    });
    EXPECT_EQ(values, std::vector<std::int64_t>{1});
    // The writer is usable again after the rollback.
    pool.write([](Connection& db) { db.execute("INSERT INTO t VALUES (3)"); });
}

TEST_F(DatabaseTest, EveryConnectionIsConfiguredAndPrepared) {
    std::atomic<int> prepared{0};
    DatabaseConfiguration configuration;
    configuration.label = "test.sqlite";
    configuration.busyTimeout = std::chrono::milliseconds(1234);
    configuration.prepareDatabase = [&](Connection& db) {
        prepared++;
        // SQLite registers functions per connection. SELECT answer() below therefore works only on
        // a connection that has been through this hook.
        sqlite3_create_function(
            db.handle(), "answer", 0, SQLITE_UTF8, nullptr,
            [](sqlite3_context* context, int, sqlite3_value**) { sqlite3_result_int(context, 42); }, nullptr,
            nullptr);
    };
    DatabasePool pool(path, configuration);
    EXPECT_EQ(pool.configuration().label, "test.sqlite");
    // Run once through write and once through read, to look at both kinds of connection. Foreign
    // keys and the busy timeout are settings of a connection, not of the file, so each connection
    // needs them set.
    auto settings = [](Connection& db) {
        return std::tuple(db.fetchOne("PRAGMA foreign_keys")->get<int>(0),
                          db.fetchOne("PRAGMA busy_timeout")->get<int>(0),
                          db.fetchOne("PRAGMA journal_mode")->get<std::string>(0),
                          db.fetchOne("SELECT answer()")->get<int>(0));
    };
    EXPECT_EQ(pool.write(settings), std::tuple(1, 1234, std::string("wal"), 42));
    EXPECT_EQ(pool.read(settings), std::tuple(1, 1234, std::string("wal"), 42));
    EXPECT_EQ(prepared.load(), 2);  // the writer and one reader

    configuration.foreignKeysEnabled = false;
    DatabaseQueue queue(":memory:", configuration);
    EXPECT_EQ(queue.read([](Connection& db) { return db.fetchOne("PRAGMA foreign_keys")->get<int>(0); }), 0);
}

TEST_F(DatabaseTest, ReadsRunConcurrentlyWithEachOtherAndWithTheWriter) {
    DatabasePool pool(path);
    pool.write([](Connection& db) { db.execute("CREATE TABLE t (v); INSERT INTO t VALUES (1)"); });
    // A wait that only turns a deadlock (reads taken one at a time) into a failure.
    auto waitFor = [](std::latch& latch) {
        return static_cast<bool>(testsupport::waitUntil([&] { return latch.try_wait(); }));
    };

    // Two reads inside their transactions at the same time.
    std::latch bothReading(2);
    std::atomic<int> met{0};
    auto reader = [&] {
        pool.read([&](Connection& db) {
            db.fetchAll("SELECT * FROM t");
            // Counted down inside the read and after a query, so both threads must be in their
            // transactions together for each to see zero. If reads ran one at a time, the first
            // would give up waiting and only the second would find the latch at zero, leaving met
            // at 1.
            bothReading.count_down();
            if (waitFor(bothReading)) met++;
        });
    };
    std::thread first(reader), second(reader);
    first.join();
    second.join();
    EXPECT_EQ(met.load(), 2);

    // A read during an open write sees the last committed state.
    std::latch writing(1), readDone(1);
    std::thread writer([&] {
        pool.write([&](Connection& db) {
            db.execute("UPDATE t SET v = 2");
            // Signals after the UPDATE but before the commit, then holds the transaction open
            // until the read below is done. That read must give 1 without waiting for the writer.
            writing.count_down();
            waitFor(readDone);
        });
    });
    ASSERT_TRUE(waitFor(writing));
    EXPECT_EQ(pool.read([](Connection& db) { return db.fetchOne("SELECT v FROM t")->get<int>(0); }), 1);
    readDone.count_down();
    // The commit happens when the writer's function returns, so only after the join is the new
    // value 2 certain to be visible.
    writer.join();
    EXPECT_EQ(pool.read([](Connection& db) { return db.fetchOne("SELECT v FROM t")->get<int>(0); }), 2);
}

TEST_F(DatabaseTest, ReadsCannotWriteAndWritesCannotNest) {
    DatabasePool pool(path);
    pool.write([](Connection& db) { db.execute("CREATE TABLE t (v)"); });
    EXPECT_EQ(catchDatabaseError([&] {
                  pool.read([](Connection& db) { db.execute("INSERT INTO t VALUES (1)"); });
              }).primaryCode(),
              SQLITE_READONLY);
    // The inner write throws instead of waiting for a writer its own caller holds. The exception
    // then leaves the outer write too, which ends that transaction.
    EXPECT_THROW(pool.write([&](Connection&) { pool.write([](Connection&) {}); }), std::logic_error);
    DatabaseQueue queue(":memory:");
    // On a queue even a read inside a write is refused.
    EXPECT_THROW(queue.write([&](Connection&) { queue.read([](Connection&) {}); }), std::logic_error);
    // Both are usable afterwards.
    pool.write([](Connection& db) { db.execute("INSERT INTO t VALUES (1)"); });
    queue.write([](Connection& db) { db.execute("CREATE TABLE q (v)"); });
}

TEST_F(DatabaseTest, ReadOnlyPoolsNeitherCreateNorWrite) {
    DatabaseConfiguration readOnly;
    readOnly.readOnly = true;
    // SQLite can create a missing file when it opens one, so both the error and the absence of the
    // file are checked.
    EXPECT_THROW(DatabasePool(folder.file("missing.sqlite"), readOnly), DatabaseError);
    EXPECT_FALSE(fs::exists(folder.file("missing.sqlite")));

    {
        // The block closes the writable pool before the same file is opened read-only.
        DatabasePool pool(path);
        pool.write([](Connection& db) { db.execute("CREATE TABLE t (v); INSERT INTO t VALUES (5)"); });
    }
    DatabasePool pool(path, readOnly);
    EXPECT_EQ(pool.read([](Connection& db) { return db.fetchOne("SELECT v FROM t")->get<int>(0); }), 5);
    EXPECT_EQ(catchDatabaseError([&] {
                  pool.write([](Connection& db) { db.execute("INSERT INTO t VALUES (6)"); });
              }).primaryCode(),
              SQLITE_READONLY);
}

// A file that can't grow (max_page_count stands in for a full disk) refuses a pool's writes with a
// StorageError; a read's failure and a write's other errors stay plain DatabaseErrors.
TEST_F(DatabaseTest, WritesTheStorageRefusesAreStorageErrors) {
    DatabasePool pool(path);
    pool.write([](Connection& db) { db.execute("CREATE TABLE t (v)"); });
    const auto pages =
        pool.write([](Connection& db) { return db.fetchOne("PRAGMA page_count")->get<int>(0); });
    // SQLite applies this limit to the connection that sets it, so it has to be set through write,
    // whose connection does the insert below. With the limit at the present size the file can't
    // grow, while 100,000 bytes would need about 25 more pages of 4096 bytes.
    pool.write([&](Connection& db) { db.execute("PRAGMA max_page_count = " + std::to_string(pages)); });
    try {
        pool.write([](Connection& db) { db.execute("INSERT INTO t VALUES (zeroblob(100000))"); });
        ADD_FAILURE() << "the write went through";
    } catch (const StorageError& error) {
        EXPECT_EQ(error.primaryCode(), SQLITE_FULL);
        EXPECT_EQ(error.message(), "database or disk is full");
    }
    EXPECT_EQ(pool.read([](Connection& db) { return db.fetchOne("SELECT count(*) FROM t")->get<int>(0); }),
              0);

    // Gives true only for a DatabaseError that isn't a StorageError. StorageError comes first
    // because handlers are tried in order, and a body that doesn't throw gives false, so the
    // checks below also require a failure.
    auto plain = [](auto&& body) {
        try {
            body();
        } catch (const StorageError&) {
            return false;
        } catch (const DatabaseError&) {
            return true;
        }
        return false;
    };
    EXPECT_TRUE(
        plain([&] { pool.write([](Connection& db) { db.execute("INSERT INTO missing VALUES (1)"); }); }));
    EXPECT_TRUE(plain([&] { pool.read([](Connection& db) { db.execute("INSERT INTO t VALUES (1)"); }); }));
}

TEST_F(DatabaseTest, CursorStepsForwardOneRowAtATime) {
    DatabaseQueue queue(":memory:");
    queue.write([](Connection& db) {
        db.execute("CREATE TABLE t (i INTEGER, b BLOB)");
        auto insert = db.prepare("INSERT INTO t VALUES (?, ?)");
        // Row i gets a blob of i + 1 bytes, so the lengths show which row a blob came from: the
        // cursor below starts at i = 1 and must see (1, 2) and (2, 3).
        for (int i = 0; i < 3; ++i) insert.execute({i, Blob(static_cast<std::size_t>(i + 1), 7)});
    });
    queue.read([](Connection& db) {
        auto cursor = db.cursor("SELECT i, b FROM t WHERE i >= ? ORDER BY i", {1});
        std::vector<std::pair<std::int64_t, std::size_t>> seen;
        while (cursor.next()) {
            seen.emplace_back(cursor.row().get<std::int64_t>("i"), cursor.row().get<Blob>("b").size());
        }
        EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::size_t>>{{1, 2}, {2, 3}}));
        EXPECT_FALSE(cursor.next());  // stays at the end rather than starting over
        // The SQL itself is valid, so creating the cursor succeeds and the bad JSON is met only at
        // the first step. After that error the cursor counts as finished and doesn't run the query
        // again.
        auto failing = db.cursor("SELECT json_extract(?, '$')", {"not json"});
        EXPECT_THROW(failing.next(), DatabaseError);
        EXPECT_FALSE(failing.next());
    });
}

TEST_F(DatabaseTest, CachedStatementsAreReusedAcrossTransactionsAndAfterFailures) {
    DatabaseQueue queue(path);
    queue.write([](Connection& db) { db.execute("CREATE TABLE t (i INTEGER UNIQUE)"); });
    // Keeps the address from the first transaction; the same address in the later ones shows that
    // the statement wasn't prepared anew.
    Statement* first = nullptr;
    for (int i = 0; i < 3; ++i) {
        queue.write([&](Connection& db) {
            Statement& insert = db.cached("INSERT INTO t VALUES (?)");
            if (!first) first = &insert;
            EXPECT_EQ(&insert, first);
            insert.execute({i});
        });
    }
    // A failed run leaves the statement ready for the next one, and the failed write changed nothing.
    EXPECT_THROW(queue.write([](Connection& db) { db.cached("INSERT INTO t VALUES (?)").execute({1}); }),
                 DatabaseError);
    queue.write([](Connection& db) { db.cached("INSERT INTO t VALUES (?)").execute({3}); });
    queue.read([](Connection& db) {
        auto& count = db.cached("SELECT count(*) AS n FROM t WHERE i < ?");
        // The table holds 0, 1, 2 and 3, the duplicate 1 having been refused. All four are below
        // 10 and two are below 2, so the second run must use its new argument and start from the
        // beginning.
        EXPECT_EQ(count.fetchOne({10})->get<std::int64_t>("n"), 4);
        EXPECT_EQ(count.fetchOne({2})->get<std::int64_t>("n"), 2);
    });
}

TEST_F(DatabaseTest, MigratorAppliesEachMigrationOnceInOrder) {
    // Records each run of a migration's body, so that a repeated run would show up as an extra
    // entry.
    std::vector<std::string> ran;
    Migrator migrator;
    migrator.registerMigration("one", [&](Connection& db) {
        ran.push_back("one");
        db.execute("CREATE TABLE a (v)");
    });
    migrator.registerMigration("two", [&](Connection& db) {
        ran.push_back("two");
        db.execute("INSERT INTO a VALUES (2)");
    });
    // A repeated identifier is refused at registration, before any database is involved.
    EXPECT_THROW(migrator.registerMigration("one", [](Connection&) {}), std::logic_error);

    DatabasePool pool(path);
    // The second argument names the last migration to apply, so "two" stays pending until the next
    // call. The third call finds nothing left to do.
    migrator.migrate(pool, "one");
    EXPECT_EQ(ran, std::vector<std::string>{"one"});
    migrator.migrate(pool);
    migrator.migrate(pool);
    EXPECT_EQ(ran, (std::vector<std::string>{"one", "two"}));
    // Reads the identifiers back from the database, which is how a later migrate knows what to
    // skip.
    EXPECT_EQ(pool.read(Migrator::appliedIdentifiers), (std::vector<std::string>{"one", "two"}));

    // A failing migration throws, rolls back its own changes, and keeps those applied before it.
    Migrator extended = migrator;
    // The copy knows "one" and "two", which this database already has, so only the new ones run.
    // "three" commits by itself, while "four" fails at its second statement and takes table c with
    // it.
    extended.registerMigration("three", [](Connection& db) { db.execute("CREATE TABLE b (v)"); });
    extended.registerMigration("four", [](Connection& db) {
        db.execute("CREATE TABLE c (v)");
        db.execute("INSERT INTO missing VALUES (1)");
    });
    EXPECT_THROW(extended.migrate(pool), DatabaseError);
    EXPECT_EQ(pool.read(Migrator::appliedIdentifiers), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(pool.read([](Connection& db) { return db.tableExists("b"); }));
    EXPECT_FALSE(pool.read([](Connection& db) { return db.tableExists("c"); }));
    // An unknown target is an error of the caller, reported as a logic_error and not as a
    // DatabaseError.
    EXPECT_THROW(migrator.migrate(pool, "nine"), std::logic_error);
}

}  // namespace
}  // namespace nimbret::db
