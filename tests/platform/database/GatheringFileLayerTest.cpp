// The gathered writes of the write-ahead log: each commit is in the file, for every other connection, when
// it returns, and a write that fails fails its commit.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/database/DatabaseError.h"
#include "platform/database/DatabasePool.h"
#include "support/TemporaryFolder.h"

namespace nimbret::db {
namespace {

namespace fs = std::filesystem;

// A connection through the system's own file layer, as another process would open the database.
class PlainConnection {
  public:
    explicit PlainConnection(const std::string& path) {
        EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, "unix"), SQLITE_OK);
    }
    ~PlainConnection() { sqlite3_close_v2(db_); }
    PlainConnection(const PlainConnection&) = delete;
    PlainConnection& operator=(const PlainConnection&) = delete;

    std::string text(const char* sql) {
        sqlite3_stmt* statement = nullptr;
        std::string out = "(failed)";
        if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            const auto* value = sqlite3_column_text(statement, 0);
            out = value ? reinterpret_cast<const char*>(value) : "NULL";
        }
        sqlite3_finalize(statement);
        return out;
    }

  private:
    sqlite3* db_ = nullptr;
};

class GatheringFileLayerTest : public ::testing::Test {
  protected:
    testsupport::TemporaryFolder folder;
    std::string path = (folder / "test.sqlite").string();

    // Without a sync at each commit, as the index runs: the commit itself must write its frames.
    static DatabaseConfiguration configuration(const char* cacheSize = "-2000") {
        DatabaseConfiguration configuration;
        configuration.prepareDatabase = [cacheSize](Connection& db) {
            db.execute("PRAGMA synchronous = NORMAL");
            db.execute(std::string("PRAGMA cache_size = ") + cacheSize);
        };
        return configuration;
    }

    static std::string summary(Connection& db) {
        return db
            .fetchOne(
                "SELECT count(*) || '/' || coalesce(sum(length(b)), 0) || '/' || "
                "coalesce(sum(unicode(substr(b, -1))), 0) FROM t")
            ->get<std::string>(0);
    }
};

TEST_F(GatheringFileLayerTest, EveryCommitIsSeenByOtherConnectionsWhenItReturns) {
    // A cache of a few pages makes the large commits spill frames to the log before they end and read
    // them back.
    DatabasePool pool(path, configuration("8"));
    pool.write([](Connection& db) { db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT)"); });
    PlainConnection plain(path);

    std::int64_t rows = 0, bytes = 0, last = 0;
    auto commit = [&](int count, int size) {
        pool.write([&](Connection& db) {
            for (int i = 0; i < count; ++i) {
                const char end = static_cast<char>('a' + (rows + i) % 26);
                db.execute("INSERT INTO t (b) VALUES (?)",
                           {std::string(static_cast<std::size_t>(size - 1), 'x') + end});
                last += 'a' + (rows + i) % 26;
            }
            // What this commit wrote so far reads back inside it.
            EXPECT_EQ(db.fetchOne("SELECT count(*) FROM t")->get<std::int64_t>(0), rows + count);
        });
        rows += count;
        bytes += static_cast<std::int64_t>(count) * size;
    };
    // One-row commits; commits of a few pages; commits of several MiB (written on before they end).
    for (auto [commits, count, size] : {std::tuple{200, 1, 40}, {20, 30, 1000}, {3, 400, 9000}}) {
        for (int i = 0; i < commits; ++i) {
            commit(count, size);
            const std::string expected =
                std::to_string(rows) + "/" + std::to_string(bytes) + "/" + std::to_string(last);
            ASSERT_EQ(pool.read(summary), expected) << "after " << rows << " rows";
            ASSERT_EQ(plain.text("SELECT count(*) || '/' || coalesce(sum(length(b)), 0) || '/' || "
                                 "coalesce(sum(unicode(substr(b, -1))), 0) FROM t"),
                      expected);
        }
    }
    EXPECT_EQ(plain.text("PRAGMA integrity_check"), "ok");
    // After a checkpoint the log starts over from its beginning; commits go on as before.
    ASSERT_EQ(plain.text("PRAGMA wal_checkpoint(TRUNCATE)"), "0");
    ASSERT_EQ(fs::file_size(path + "-wal"), 0u);
    commit(1, 40);
    EXPECT_EQ(plain.text("SELECT count(*) FROM t"), std::to_string(rows));
}

TEST_F(GatheringFileLayerTest, CommitsSurviveTheProcessEndingWithoutClosing) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int status = 1;
        try {
            auto* pool = new DatabasePool(
                path, configuration());  // never closed: nothing can be written after the commits
            pool->write(
                [](Connection& db) { db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT)"); });
            for (int i = 0; i < 300; ++i)
                pool->write(
                    [&](Connection& db) { db.execute("INSERT INTO t (b) VALUES (?)", {std::to_string(i)}); });
            status = 0;
        } catch (...) {
        }
        _exit(status);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    PlainConnection plain(path);
    EXPECT_EQ(plain.text("SELECT count(*) || '/' || sum(CAST(b AS INTEGER)) FROM t"), "300/44850");
    EXPECT_EQ(plain.text("PRAGMA integrity_check"), "ok");
}

TEST_F(GatheringFileLayerTest, AWriteThatFailsFailsItsCommit) {
    DatabasePool pool(path, configuration());
    pool.write([](Connection& db) { db.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT)"); });
    pool.write([](Connection& db) { db.execute("INSERT INTO t (b) VALUES ('kept')"); });
    PlainConnection plain(path);

    // Files may not grow past their size now: the log's next frames cannot be written. Writing past the
    // limit fails with EFBIG instead of raising the signal.
    const auto walSize = static_cast<rlim_t>(fs::file_size(path + "-wal"));
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = walSize;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    // A commit of one page, written only at its end, and one of several MiB, written on before its end.
    for (std::size_t size : {std::size_t{10}, std::size_t{3} << 20}) {
        EXPECT_THROW(pool.write([&](Connection& db) {
            db.execute("INSERT INTO t (b) VALUES (?)", {std::string(size, 'y')});
        }),
                     DatabaseError)
            << size;
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(pool.read([](Connection& db) {
        return db.fetchOne("SELECT group_concat(b) FROM t")->get<std::string>(0);
    }),
              "kept");
    EXPECT_EQ(plain.text("SELECT group_concat(b) FROM t"), "kept");
    pool.write([](Connection& db) { db.execute("INSERT INTO t (b) VALUES ('after')"); });
    EXPECT_EQ(plain.text("SELECT group_concat(b) FROM t"), "kept,after");
    EXPECT_EQ(plain.text("PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace nimbret::db
