/*
 * Runs ChatDatabase against SQLite files that ChatStore builds in a temporary folder, and checks
 * what it reads, how it fails and that it leaves the store alone. ChatStore is the writing side:
 * tests add rows through it and use its connection for damaged rows, locks and writes from another
 * thread. The database helper then makes a separate reader for the same path. Errors thrown by
 * reads are compared as SQLite codes or messages, while checkAccess returns its failure as a
 * value.
 */
#include "messages/ChatDatabase.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <thread>

#include "ChatStore.h"
#include "messages/RealHome.h"
#include "platform/database/DatabaseError.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

using testsupport::ChatStore;
using testsupport::ChatStoreSchema;
using testsupport::TemporaryFolder;
using Failure = ChatDatabase::Failure;
using namespace std::chrono_literals;

bool isRoot() {
    return geteuid() == 0;
}

// SQLITE_OK means that the operation threw nothing. An exception of another type isn't caught here
// and fails the test.
int errorCode(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const db::DatabaseError& error) {
        return error.primaryCode();
    }
    return SQLITE_OK;
}

std::string errorMessage(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const db::DatabaseError& error) {
        return error.message();
    }
    return "";
}

// The bytes and modification time of a file, to show that reading leaves it as it was.
struct FileState {
    // Only the file at this path is looked at, not the -wal or -shm files SQLite may keep beside
    // it. A path that can't be read gives empty bytes and a time of 0.
    explicit FileState(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
        struct stat status {};
        stat(path.c_str(), &status);
        // Kept in nanoseconds, so a rewrite with the same bytes within one second can still show.
        modified = status.st_mtim.tv_sec * 1'000'000'000LL + status.st_mtim.tv_nsec;
    }
    bool operator==(const FileState&) const = default;
    std::string bytes;
    long long modified = 0;
};

// GoogleTest makes a new fixture for each test, so each one starts with its own folder and no
// chat.db.
class ChatDatabaseTest : public ::testing::Test {
  protected:
    std::filesystem::path storePath() const { return folder_.path() / "chat.db"; }
    ChatDatabase database(std::chrono::milliseconds busyTimeout = ChatDatabase::defaultBusyTimeout) const {
        return ChatDatabase(URL::fileURL(storePath().string()), busyTimeout);
    }
    TemporaryFolder folder_;
};

TEST_F(ChatDatabaseTest, AccessCheckIsAResultValue) {
    // An absent file in a folder that exists is missing; when the folder itself is absent, the
    // answer is notReadable.
    EXPECT_EQ(database().checkAccess(), Failure::missing);
    EXPECT_EQ(ChatDatabase(URL::fileURL((folder_.path() / "none" / "chat.db").string())).checkAccess(),
              Failure::notReadable);

    std::ofstream(storePath()) << "this is not a database, only some text that is long enough to look at";
    EXPECT_EQ(database().checkAccess(), Failure::notReadable);
    std::filesystem::remove(storePath());

    { ChatStore store(storePath(), ChatStoreSchema{.omittedTables = {"handle"}}); }
    EXPECT_EQ(database().checkAccess(), Failure::notReadable);
    std::filesystem::remove(storePath());

    // Only the `handle` table matters to the check; an empty one is fine.
    { ChatStore store(storePath(), ChatStoreSchema{.omittedTables = {"attachment", "message"}}); }
    EXPECT_EQ(database().checkAccess(), std::nullopt);
}

TEST_F(ChatDatabaseTest, AccessCheckWithoutPermissions) {
    if (isRoot()) GTEST_SKIP() << "permissions do not bind root";
    { ChatStore store(storePath()); }
    chmod(storePath().c_str(), 0);
    EXPECT_EQ(database().checkAccess(), Failure::notReadable);
    EXPECT_NE(errorCode([&] { database().handles(); }), SQLITE_OK);
    chmod(storePath().c_str(), 0600);

    const auto hidden = folder_.path() / "hidden";
    std::filesystem::create_directory(hidden);
    // The file is absent here, as in the first check of the test above, but in a folder that can't
    // be listed the answer is notReadable rather than missing.
    chmod(hidden.c_str(), 0300);  // can be entered, not listed
    EXPECT_EQ(ChatDatabase(URL::fileURL((hidden / "chat.db").string())).checkAccess(), Failure::notReadable);
    // Listing is allowed again so that the temporary folder can be removed with what is in it.
    chmod(hidden.c_str(), 0700);
}

TEST_F(ChatDatabaseTest, HandlesAndChats) {
    ChatStore store(storePath());
    const auto ana = store.addHandle("+15550001", "iMessage");
    const auto ben = store.addHandle("ben@example.com", "iMessage");
    const auto unnamed = store.addHandle(std::nullopt, std::nullopt);
    // Added and then deleted to get a row ID that no handle has, for the dangling join below.
    const auto gone = store.addHandle("+15550009", "SMS");
    store.connection().execute("DELETE FROM handle WHERE ROWID = ?", {gone});

    const auto one = store.addChat("chat-1", "+15550001", "iMessage", 45, "");
    const auto group = store.addChat("chat-2", "chat123", "iMessage", 43, "Climbing");
    // With no identifier, service or style, the chat reads back with an empty identifier, no
    // service and style 45.
    const auto empty = store.addChat("chat-3", std::nullopt, std::nullopt, std::nullopt);
    store.joinHandle(one, ana);
    store.joinHandle(group, ben);
    store.joinHandle(group, gone);  // dangling: skipped
    store.joinHandle(group, ana);
    store.joinHandle(group, ben);  // joined twice: listed twice

    const auto handles = database().handles();
    ASSERT_EQ(handles.size(), 3u);
    EXPECT_EQ(handles.at(ana), (Handle{ana, "+15550001", "iMessage"}));
    // A null id reads as an empty string, while a null service stays null.
    EXPECT_EQ(handles.at(unnamed), (Handle{unnamed, "", std::nullopt}));

    const auto chats = database().chats();
    ASSERT_EQ(chats.size(), 3u);
    EXPECT_EQ(chats[0], (Chat{one, "chat-1", "+15550001", std::nullopt, "iMessage", 45, {handles.at(ana)}}));
    // Participants come in the order they were joined, not in row ID order: ben, ana, ben.
    EXPECT_EQ(chats[1], (Chat{group,
                              "chat-2",
                              "chat123",
                              "Climbing",
                              "iMessage",
                              43,
                              {handles.at(ben), handles.at(ana), handles.at(ben)}}));
    EXPECT_EQ(chats[2], (Chat{empty, "chat-3", "", std::nullopt, std::nullopt, 45, {}}));
}

TEST_F(ChatDatabaseTest, AbsentChatColumnsReadAsTheirConstants) {
    ChatStore store(storePath(), ChatStoreSchema{.omittedColumns = {"chat.display_name", "chat.style"}});
    store.addChat("chat-1", "+15550001", "SMS", std::nullopt, "Ana");
    // Columns whose names resemble the absent ones are not read in their place.
    store.connection().execute("ALTER TABLE chat ADD COLUMN \"Style\" INTEGER DEFAULT 43");
    // SQLite matches column names without regard to case, so a plain query for style would find
    // the "Style" column added above and give 43. The expected 45 shows that the exact name
    // decides.
    store.connection().execute("ALTER TABLE chat ADD COLUMN \"display_name \" TEXT DEFAULT 'x'");
    store.connection().execute("ALTER TABLE chat ADD COLUMN \"display_name FROM chat --\" TEXT DEFAULT 'y'");

    const auto chats = database().chats();
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].displayName, std::nullopt);
    EXPECT_EQ(chats[0].style, 45);
}

TEST_F(ChatDatabaseTest, MissingTablesAreErrors) {
    {
        ChatStore store(storePath(), ChatStoreSchema{.omittedTables = {"attachment"}});
        store.addHandle("+1555");
    }
    // These calls fail although the store holds no chat or message: SQLite reports a missing table
    // when it prepares the statement, before any row is read.
    EXPECT_EQ(errorMessage([&] { database().chats(); }), "no such table: attachment");
    EXPECT_EQ(errorMessage([&] { database().messagesAfter(0, 10); }), "no such table: attachment");
    EXPECT_EQ(errorMessage([&] { database().message(1); }), "no such table: attachment");
    // Handles and the access check don't need the attachment table, so they still work.
    EXPECT_EQ(database().handles().size(), 1u);
    EXPECT_EQ(database().checkAccess(), std::nullopt);
    std::filesystem::remove(storePath());

    { ChatStore store(storePath(), ChatStoreSchema{.omittedTables = {"chat"}}); }
    EXPECT_EQ(errorMessage([&] { database().messagesEditedAfter(Date()); }), "no such table: chat");
    EXPECT_EQ(errorMessage([&] { database().chats(); }), "no such table: chat");
}

// A row whose values cannot be read fails the call rather than giving a half-built record.
TEST_F(ChatDatabaseTest, UnreadableRowsFailTheCall) {
    ChatStore store(storePath());
    const auto chat = store.addChat("chat-1", "+15550001");
    // SQLite keeps text that isn't a number as text even in an integer column, so the row goes in
    // and the failure comes only when it is read.
    store.connection().execute("INSERT INTO chat_handle_join VALUES ('not a number', 1)");
    EXPECT_EQ(errorCode([&] { database().chats(); }), SQLITE_MISMATCH);

    store.addMessage({.guid = "m1", .handleID = std::nullopt, .chats = {chat}});
    store.connection().execute("UPDATE message SET handle_id = 'x'");
    EXPECT_EQ(errorCode([&] { database().messagesAfter(0, 10); }), SQLITE_MISMATCH);
}

TEST_F(ChatDatabaseTest, ANonexistentStoreFailsToOpen) {
    EXPECT_EQ(errorCode([&] { database().handles(); }), SQLITE_CANTOPEN);
    // SQLite can create a file it is asked to open; the reader must not, or a later access check
    // would no longer say missing.
    EXPECT_FALSE(std::filesystem::exists(storePath()));
}

TEST_F(ChatDatabaseTest, WritesThroughTheReaderAreRefused) {
    {
        ChatStore store(storePath());
        store.addHandle("+1555");
    }
    const FileState before(storePath());
    const auto reader = database();
    EXPECT_EQ(
        reader.read([](db::Connection& c) { return c.fetchOne("PRAGMA query_only")->get<std::int64_t>(0); }),
        1);
    // The temporary table would not touch the store's file, so a read-only open alone wouldn't
    // stop it; query_only does.
    for (const char* write : {"INSERT INTO handle (id, service) VALUES ('x', 'SMS')", "DELETE FROM handle",
                              "CREATE TEMP TABLE scratch (x)", "PRAGMA user_version = 7"}) {
        EXPECT_EQ(errorCode([&] { reader.read([&](db::Connection& c) { c.execute(write); }); }),
                  SQLITE_READONLY)
            << write;
    }
    EXPECT_EQ(FileState(storePath()), before);
    EXPECT_EQ(reader.handles().size(), 1u);
}

// Every read operation, on a store with a rollback journal and on one in write-ahead-log mode whose writer
// keeps it open, leaves the file's bytes and modification time as they were.
TEST_F(ChatDatabaseTest, ReadingNeverChangesTheStore) {
    for (bool writeAheadLog : {false, true}) {
        const auto path = folder_.path() / (writeAheadLog ? "wal.db" : "journal.db");
        ChatStore store(path, ChatStoreSchema{.writeAheadLog = writeAheadLog});
        const auto handle = store.addHandle("+15550001");
        const auto chat = store.addChat("chat-1", "+15550001");
        store.joinHandle(chat, handle);
        const auto first =
            store.addMessage({.guid = "m1", .text = "hi", .date = 700'000'000, .chats = {chat}});
        const auto second = store.addMessage(
            {.guid = "m2", .text = "photo", .date = 700'000'001, .cacheHasAttachments = 1, .chats = {chat}});
        store.addAttachment(second, {.guid = "a1", .filename = "~/Library/Messages/Attachments/a.jpg"});
        // The write-ahead-log store stays open because closing its last connection would fold the
        // log into the main file. The other is closed with its rows already in the file.
        if (!writeAheadLog) store.close();

        const ChatDatabase reader(URL::fileURL(path.string()));
        const FileState before(path);
        // The reads are only stored here and run one by one below, so a changed file can be tied
        // to the read that changed it.
        const std::vector<std::function<void()>> reads = {
            [&] { EXPECT_EQ(reader.checkAccess(), std::nullopt); },
            [&] { EXPECT_EQ(reader.handles().size(), 1u); },
            [&] { EXPECT_EQ(reader.chats().size(), 1u); },
            [&] { EXPECT_EQ(reader.messageCount(0), 2); },
            [&] { EXPECT_EQ(reader.attachmentMessageCount(0), 1); },
            [&] { EXPECT_EQ(reader.maxMessageRowID(), second); },
            [&] { EXPECT_EQ(reader.messagesWithAttachments(100, 10).size(), 1u); },
            [&] { EXPECT_EQ(reader.messagesBefore(std::nullopt, 10).size(), 2u); },
            [&] { EXPECT_EQ(reader.messagesAfter(0, 10).size(), 2u); },
            [&] {
                // 1e18 seconds is far more than 64-bit nanoseconds can hold, yet both messages
                // must still fall inside the range.
                EXPECT_EQ(
                    reader.messagesInChat(chat, Date::sinceReferenceDate(0), Date::sinceReferenceDate(1e18))
                        .size(),
                    2u);
            },
            [&] { EXPECT_TRUE(reader.message(first)); },
            [&] { EXPECT_EQ(reader.messagesEditedAfter(Date()).size(), 0u); },
            [&] { EXPECT_EQ(reader.thread(*reader.message(second), 5, 5).size(), 2u); },
            [&] {
                EXPECT_EQ(reader.messagesWithThreads({first, second}, 1, 1).size(), 2u);
            },
            [&] {
                // Row 99 was never added, so only the first ID comes back.
                EXPECT_EQ(reader.existingMessageRowIDs({first, 99}).size(), 1u);
            },
        };
        for (std::size_t i = 0; i < reads.size(); ++i) {
            reads[i]();
            EXPECT_EQ(FileState(path), before) << "read " << i << (writeAheadLog ? " (WAL)" : "");
        }
    }
}

TEST_F(ChatDatabaseTest, AnExclusiveLockFailsAfterTheBusyTimeout) {
    ChatStore store(storePath());
    store.addHandle("+1555");
    // With a rollback journal, an exclusive transaction shuts out readers on other connections
    // until it ends.
    store.connection().execute("BEGIN EXCLUSIVE");

    // The production timeout is the default; it is waited out here in a short form.
    EXPECT_EQ(ChatDatabase(URL::fileURL(storePath().string())).busyTimeout(), 2000ms);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(errorCode([&] { database(200ms).handles(); }), SQLITE_BUSY);
    auto waited = std::chrono::steady_clock::now() - start;
    // Shows that the reader waited rather than failing at once, with 10 ms of slack below the
    // timeout.
    EXPECT_GE(waited, 190ms);

    start = std::chrono::steady_clock::now();
    // The access check waits out the lock as a read does, then reports it as notReadable instead
    // of throwing.
    EXPECT_EQ(database(200ms).checkAccess(), Failure::notReadable);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    EXPECT_EQ(errorCode([&] { database(200ms).chats(); }), SQLITE_BUSY);

    store.connection().execute("COMMIT");
    EXPECT_EQ(database(200ms).checkAccess(), std::nullopt);
}

TEST_F(ChatDatabaseTest, ALockReleasedWithinTheBusyTimeoutIsWaitedFor) {
    ChatStore store(storePath());
    store.addHandle("+1555");
    store.connection().execute("BEGIN EXCLUSIVE");
    // Timed from before the writer starts, so the read cannot end before the lock is let go however the
    // threads are scheduled; the timeout is long enough that a loaded machine still lets go in time.
    const auto start = std::chrono::steady_clock::now();
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        store.connection().execute("COMMIT");
    });
    EXPECT_EQ(database(30s).handles().size(), 1u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    writer.join();
}

// The Messages application writes while several threads read. Each write replaces the one message with a
// new one and its attachment; each read sees one state of the store, so it finds at most one message, and
// never a message without its attachment (which a second state would have removed).
TEST_F(ChatDatabaseTest, ConcurrentReadsSeeOneStateWhileTheStoreIsWritten) {
    // In write-ahead-log mode a reader keeps its own snapshot while a writer commits, so reads can
    // go on during the writes.
    ChatStore store(storePath(), ChatStoreSchema{.writeAheadLog = true});
    const auto chat = store.addChat("chat-1", "+15550001");
    std::atomic<bool> done = false;
    std::thread writer([&] {
        // No message has row ID 0, so the first round deletes nothing.
        std::int64_t previous = 0;
        for (int i = 0; i < 300; ++i) {
            auto& c = store.connection();
            // Takes the write lock at once. Everything up to COMMIT becomes visible together, so
            // no reader should see the gap between the delete and the insert.
            c.execute("BEGIN IMMEDIATE");
            // One value for each of the three statements, in order. The old attachment's own row
            // stays; only its join to the message goes.
            c.execute(
                "DELETE FROM message_attachment_join WHERE message_id = ?; DELETE FROM chat_message_join "
                "WHERE message_id = ?; DELETE FROM message WHERE ROWID = ?",
                {previous, previous, previous});
            previous = store.addMessage({.guid = "m" + std::to_string(i),
                                         .date = 700'000'000 + i,
                                         .cacheHasAttachments = 1,
                                         .chats = {chat}});
            store.addAttachment(previous,
                                {.guid = "a" + std::to_string(i), .filename = "/p/" + std::to_string(i)});
            c.execute("COMMIT");
        }
        done = true;
    });
    std::vector<std::thread> readers;
    std::atomic<int> reads = 0;
    for (int r = 0; r < 4; ++r) {
        readers.emplace_back([&] {
            const auto reader = database();
            // The count is shared by the four threads, so at least 8 reads happen even when the
            // writer finishes before they start.
            while (!done || reads < 8) {
                const auto messages = reader.messagesAfter(0, 1000);
                // Zero is allowed, since a read may come before the first commit.
                EXPECT_LE(messages.size(), 1u);
                // Say m5 is listed and then replaced by m6 before its attachments are fetched:
                // read from two states, m5 would have none.
                for (const auto& message : messages)
                    EXPECT_EQ(message.attachments.size(), 1u) << message.rowID;
                ++reads;
            }
        });
    }
    writer.join();
    for (auto& reader : readers) reader.join();
    EXPECT_EQ(database().messagesAfter(0, 1000).size(), 1u);
}

TEST_F(ChatDatabaseTest, DefaultLocationIsUnderTheRealHome) {
    // Only the location is compared; nothing is opened there.
    EXPECT_EQ(ChatDatabase::defaultURL(), URL::fileURL(RealHome::path() + "/Library/Messages/chat.db"));
}

}  // namespace
}  // namespace nimbret
