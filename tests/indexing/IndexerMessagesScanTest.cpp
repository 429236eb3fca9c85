/*
 * Drives scanMessages against a chat database that the tests fill, edit and delete from row by
 * row. After a scan they compare its return value with the stored items, the marks in item_writes,
 * the message cursor and the content revision. Tests of requeuing first mark the stored messages
 * as indexed, because only then does a return to waiting show. The argument true asks for a
 * complete pass and false for an incremental one, though the first scan of a new indexer is
 * complete either way.
 */
#include <gtest/gtest.h>

#include <future>

#include "indexing/IndexerFixture.h"
#include "messages/ChatStore.h"
#include "store/StoreTestSupport.h"

namespace nimbret {
namespace {

using testsupport::ChatStore;
using testsupport::GatedWalk;
using testsupport::MessageRow;
using Phase = IndexProgress::Phase;
namespace fs = std::filesystem;

// Message dates in seconds since 2001, stored in nanoseconds as the Messages application writes them.
constexpr std::int64_t baseDate = 700'000'000;
// For example, at(600) is 700,000,600 seconds, stored as 700,000,600,000,000,000, which is well
// within 64 bits.
std::int64_t at(std::int64_t seconds) {
    return (baseDate + seconds) * 1'000'000'000;
}

std::string itemPath(std::int64_t rowID) {
    return "messages:" + std::to_string(rowID);
}

// Sets up one sender and two chats, so that tests can tell messages near in time within a chat
// from those at the same time in another.
class IndexerMessagesScanTest : public testsupport::IndexerFixture {
  protected:
    IndexerMessagesScanTest() {
        alice = chats.addHandle("alice@example.com");
        chatA = chats.addChat("chat-a", "alice@example.com");
        chats.joinHandle(chatA, alice);
        chatB = chats.addChat("chat-b", "bob@example.com");
    }

    // Adds a message from alice, `seconds` after baseDate, and returns its row number. The counter
    // keeps the guids distinct across both chats.
    std::int64_t add(std::int64_t chat, std::int64_t seconds, std::string text = "hello") {
        return chats.addMessage({.guid = "g-" + std::to_string(++added),
                                 .text = std::move(text),
                                 .handleID = alice,
                                 .date = at(seconds),
                                 .chats = {chat}});
    }
    std::shared_ptr<Indexer> indexer(SourceSettings settings = {}, Indexer::ItemWalk walk = {}) {
        return makeIndexer(std::move(settings), std::move(walk), chats.url());
    }
    // The value is pasted into the SQL as it is, so a text needs its own quotes, as in
    // "'changed'", while a number goes without.
    void edit(std::int64_t rowID, const std::string& column, const std::string& value) {
        chats.connection().execute("UPDATE message SET " + column + " = " + value +
                                   " WHERE ROWID = " + std::to_string(rowID));
    }
    // Stamps an edit or retraction with the current time, which lies after the scan that came
    // before it.
    std::string now() const { return std::to_string(testsupport::storedNanoseconds(Date::now())); }
    // In these tests it stays 0 after a first fill or an unchanged pass, and is 1 after a pass
    // that changed stored messages.
    std::int64_t messagesRevision(const Indexer& indexer) {
        return *indexer.contentRevision(ItemSource::messages).messages;
    }

    // The comma expression creates the folder before `chats` opens its file there. Members are
    // initialised in the order they are declared, so this one must stay above `chats`.
    fs::path chatPath =
        (fs::create_directories(folder / "Library/Messages"), folder / "Library/Messages/chat.db");
    ChatStore chats{chatPath};
    std::int64_t alice = 0, chatA = 0, chatB = 0;
    int added = 0;
};

TEST_F(IndexerMessagesScanTest, WithoutMessagesOrADatabaseNothingIsTouched) {
    // With a message present, an empty result comes from the settings or the missing file and not
    // from an empty database.
    add(chatA, 0);
    struct Case {
        const char* name;
        SourceSettings settings;
        bool database;
    };
    const Case cases[] = {
        {"messages off", SourceSettings{.messages = false}, true},
        {"home override", SourceSettings{.homeOverride = home.string()}, true},
        {"no database", SourceSettings{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto scanner = c.database
                           ? indexer(c.settings)
                           : makeIndexer(c.settings, {}, URL::fileURL((folder / "none/chat.db").string()));
        EXPECT_EQ(scanner->scanMessages(true), 0);
        EXPECT_TRUE(storedPaths(ItemSource::messages).empty());
        EXPECT_TRUE(scanner->messageHandles().empty());
        // No cursor at all, unlike the 0 that a scan of an empty database leaves. A skipped scan
        // must not look like one that ran.
        EXPECT_FALSE(scanner->messageCursor());
        EXPECT_FALSE(store->meta("checked_messages"));
    }
}

TEST_F(IndexerMessagesScanTest, AnIncrementalPassFindsNewAndEditedMessagesAndQueuesTheirNeighbours) {
    // Seconds within the chat decide who is a neighbour: m2 has m1 and m3 at 600 seconds each,
    // while `far` is 9,400 away. `other` has m2's time but sits in chat B.
    const auto m1 = add(chatA, 0), m2 = add(chatA, 600), m3 = add(chatA, 1200), far = add(chatA, 10'000);
    const auto other = add(chatB, 600);
    auto scanner = indexer();
    const double before = Date::now().unixSeconds();

    // The first scan after a start is a complete pass, and a first fill queues no neighbourhood.
    EXPECT_EQ(scanner->scanMessages(false), 5);
    EXPECT_EQ(
        storedPaths(ItemSource::messages),
        (std::vector<std::string>{itemPath(m1), itemPath(m2), itemPath(m3), itemPath(far), itemPath(other)}));
    // The cursor follows row numbers, not dates: `other` was added last although `far` has the
    // later date.
    EXPECT_EQ(scanner->messageCursor(), other);
    EXPECT_EQ(scanner->messageHandles().at(alice).address, "alice@example.com");
    EXPECT_EQ(messagesRevision(*scanner), 0);
    const auto checked = store->meta("checked_messages");
    ASSERT_TRUE(checked);
    // The time is kept as a plain decimal with a fraction. Exponent notation or whole seconds
    // would fail here.
    EXPECT_NE(checked->find('.'), std::string::npos);
    EXPECT_EQ(checked->find_first_of("eE"), std::string::npos);
    EXPECT_GE(std::stod(*checked), before - 1);
    // Marks the five messages indexed and clears the write marks, so that what is seen below comes
    // from the next scan.
    for (const auto& path : storedPaths(ItemSource::messages)) index(path);
    takeWrites();

    edit(m2, "text", "'changed'");
    edit(m2, "date_edited", now());
    // At 1300 seconds, m4 has m1, m2 and m3 within 1800 seconds; `far` is 8,700 away.
    const auto m4 = add(chatA, 1300);
    EXPECT_EQ(scanner->scanMessages(false), 2);
    auto writes = takeWrites();
    std::sort(writes.begin(), writes.end());
    // The neighbours m1 and m3 are missing here although they wait again: only their state
    // changes, and the trigger marks updates of the signature.
    EXPECT_EQ(writes, (std::vector<std::string>{itemPath(m2), itemPath(m4)}));
    for (auto [rowID, expected] : std::vector<std::pair<std::int64_t, ItemState>>{
             {m1, ItemState::waiting},
             {m2, ItemState::waiting},
             {m3, ItemState::waiting},
             {m4, ItemState::waiting},
             {far, ItemState::indexed},    // more than 1800 seconds away
             {other, ItemState::indexed},  // another chat
         }) {
        EXPECT_EQ(state(itemPath(rowID)), expected) << rowID;
    }
    // One pass raises the revision by one, however many messages it changed or queued.
    EXPECT_EQ(messagesRevision(*scanner), 1);
    EXPECT_EQ(scanner->messageCursor(), m4);
}

TEST_F(IndexerMessagesScanTest, RetractedMessagesGoAtOnceAndDeletedOnesWithTheNextCompletePass) {
    const auto m1 = add(chatA, 0), m2 = add(chatA, 600), m3 = add(chatA, 1200), far = add(chatA, 10'000);
    auto scanner = indexer();
    scanner->scanMessages(true);
    std::map<std::int64_t, std::int64_t> units;
    for (auto rowID : {m1, m2, m3, far}) units[rowID] = index(itemPath(rowID));

    edit(m2, "date_retracted", now());
    // A retraction is found without a complete pass. The result is 0 because the message is
    // removed and not recorded.
    EXPECT_EQ(scanner->scanMessages(false), 0);
    EXPECT_FALSE(store->item(itemPath(m2)));
    EXPECT_FALSE(hasVector(units[m2]));
    EXPECT_EQ(state(itemPath(m1)), ItemState::waiting);
    EXPECT_EQ(state(itemPath(m3)), ItemState::waiting);
    EXPECT_EQ(state(itemPath(far)), ItemState::indexed);

    // Indexed again, so that the next return to waiting can be told from the one the retraction
    // caused.
    for (auto rowID : {m1, m3}) units[rowID] = index(itemPath(rowID));
    chats.connection().execute("DELETE FROM message WHERE ROWID = " + std::to_string(m3));
    chats.connection().execute("DELETE FROM chat_message_join WHERE message_id = " + std::to_string(m3));
    // A deleted row leaves nothing for an incremental pass to find, so m3 is still stored and
    // indexed.
    scanner->scanMessages(false);
    EXPECT_EQ(state(itemPath(m3)), ItemState::indexed);

    // A complete pass compares the store with the whole database and so notices the gap. It counts
    // m1 and `far`; m2 still has its row but is retracted.
    EXPECT_EQ(scanner->scanMessages(true), 2);
    EXPECT_FALSE(store->item(itemPath(m3)));
    EXPECT_FALSE(hasVector(units[m3]));
    EXPECT_EQ(state(itemPath(m1)), ItemState::waiting);  // within 1800 seconds of the deleted message
    EXPECT_EQ(state(itemPath(far)), ItemState::indexed);
}

TEST_F(IndexerMessagesScanTest, ACompletePassOverAnUnchangedDatabaseWritesAndQueuesNothing) {
    // The messages are 60 seconds apart in one chat, so queuing any one of them would draw in the
    // others.
    for (int i = 0; i < 3; ++i) add(chatA, i * 60);
    auto scanner = indexer();
    scanner->scanMessages(true);
    for (const auto& path : storedPaths(ItemSource::messages)) index(path);
    takeWrites();
    const std::string firstCheck = *store->meta("checked_messages");

    // The result counts the messages read, here 3, even though none of them had to be written.
    EXPECT_EQ(scanner->scanMessages(true), 3);
    EXPECT_TRUE(takeWrites().empty());
    EXPECT_EQ(messagesRevision(*scanner), 0);
    EXPECT_GE(std::stod(*store->meta("checked_messages")), std::stod(firstCheck));

    // Right after the index was emptied every entry is recorded again, still queuing nothing.
    store->removeAll();
    // The same indexer has scanned before, so it is the empty store that makes this count as a
    // first fill and keeps the revision at 0.
    EXPECT_EQ(scanner->scanMessages(true), 3);
    EXPECT_EQ(storedPaths(ItemSource::messages).size(), 3u);
    EXPECT_EQ(messagesRevision(*scanner), 0);
}

TEST_F(IndexerMessagesScanTest, MessagesAreRead500AtATimeFromTheCursor) {
    auto scanner = indexer();
    // Uses up the complete first pass on an empty database, so the scan below is an incremental
    // one that starts from cursor 0.
    EXPECT_EQ(scanner->scanMessages(false), 0);
    EXPECT_EQ(scanner->messageCursor(), 0);
    EXPECT_TRUE(store->meta("checked_messages"));

    std::int64_t last = 0;
    // One transaction for the 1200 inserts; otherwise each would be committed separately, which is
    // much slower.
    chats.connection().execute("BEGIN");
    // The messages share one date, so reading on after a batch has to go by row number.
    for (int i = 0; i < 1200; ++i) last = add(chatA, 0);
    chats.connection().execute("COMMIT");
    std::vector<IndexProgress> reports;
    scanner->setProgressHandler([&](const IndexProgress& progress) { reports.push_back(progress); });
    EXPECT_EQ(scanner->scanMessages(false), 1200);
    EXPECT_EQ(scanner->messageCursor(), last);
    // Batches of 500, 500 and 200 give the running totals 500, 1000 and 1200, between the opening
    // report of 0 and the closing idle one.
    EXPECT_EQ(reports, (std::vector<IndexProgress>{{Phase::scanning, 0},
                                                   {Phase::scanning, 500},
                                                   {Phase::scanning, 1000},
                                                   {Phase::scanning, 1200},
                                                   {Phase::idle, 1200}}));
}

TEST_F(IndexerMessagesScanTest, AScanThatFindsAnotherOwningThePhaseLeavesItAlone) {
    add(chatA, 0);
    GatedWalk walk(std::vector<std::vector<Item>>{{}});
    // Closed before the file scan starts, so that the scan stops inside its walk while it owns the
    // scanning phase.
    walk.close();
    auto scanner = indexer({}, walk.walk());
    auto files = std::async(std::launch::async, [&] { return scanner->scanFiles(); });
    // Without this wait the message scan could start first and own the phase itself.
    walk.waitForCalls(1);
    EXPECT_EQ(scanner->scanMessages(true), 1);
    // The message scan has finished with one message, yet the progress is still the file scan's:
    // neither its count nor an idle phase has been reported over it.
    EXPECT_EQ(scanner->progress(), (IndexProgress{Phase::scanning, 0}));
    // Has to come before files.get(), which would otherwise wait for ever on the closed gate.
    walk.open();
    files.get();
    EXPECT_EQ(scanner->progress(), (IndexProgress{Phase::idle, 0}));
}

TEST_F(IndexerMessagesScanTest, SwitchingMessagesOffForgetsTheCursorAndTheItems) {
    add(chatA, 0);
    auto scanner = indexer();
    scanner->scanMessages(true);
    ASSERT_TRUE(scanner->messageCursor());
    scanner->update(SourceSettings{.messages = false});
    // The update itself clears the cursor, handles and stored items; no scan runs in between.
    EXPECT_FALSE(scanner->messageCursor());
    EXPECT_TRUE(scanner->messageHandles().empty());
    EXPECT_TRUE(storedPaths(ItemSource::messages).empty());
    EXPECT_EQ(scanner->scanMessages(false), 0);
}

}  // namespace
}  // namespace nimbret
