/*
 * Exercises the ChatDatabase queries against a real store file that each test builds in its own
 * temporary folder. Most tests call store() to create chat.db with a chosen schema, fill it
 * through add() or raw SQL, then query it through database(), which opens the same path. store()
 * has to come first, because add() writes through the store it created. Row ids returned by add()
 * are the expected values, so the tests check order and membership rather than fixed numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "AttributedBodies.h"
#include "ChatStore.h"
#include "messages/AppleDate.h"
#include "messages/ChatDatabase.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

using testsupport::ChatStore;
using testsupport::ChatStoreSchema;
using testsupport::MessageRow;
using testsupport::TemporaryFolder;

// 2023-03-08 20:26:40 UTC and whole seconds after it, in both stored forms.
constexpr std::int64_t baseSeconds = 700'000'000;
// The product stays within 64 bits for the times used here: 700,000,000 seconds becomes
// 700,000,000,000,000,000, well under the limit of about 9.2 quintillion.
std::int64_t nanoseconds(std::int64_t seconds) {
    return seconds * 1'000'000'000;
}
// Whole seconds of this size convert to double exactly, which is why the tests can compare dates
// with plain equality.
Date at(std::int64_t seconds) {
    return Date::sinceReferenceDate(static_cast<double>(seconds));
}

// Keeps the order and any duplicates of the result, so comparing its output checks the sorting of
// a query and not just which rows it found.
std::vector<std::int64_t> rowIDs(const std::vector<Message>& messages) {
    std::vector<std::int64_t> ids;
    for (const auto& m : messages) ids.push_back(m.rowID);
    return ids;
}

// Holds the folder and the writable store for one test. GoogleTest builds a new fixture object for
// each test, so no rows carry over.
class ChatMessageQueries : public ::testing::Test {
  protected:
    // Calling this again destroys the earlier store before building the next one, which leaves
    // references from the first call dangling. The default schema omits nothing.
    ChatStore& store(ChatStoreSchema schema = {}) {
        store_.emplace(folder_.path() / "chat.db", std::move(schema));
        return *store_;
    }
    // Builds a new reader at each call, so a query cannot lean on state left by an earlier one.
    // The path must stay the same as the one in store().
    ChatDatabase database() const {
        return ChatDatabase(URL::fileURL((folder_.path() / "chat.db").string()));
    }
    // Needs a prior store() call, since it dereferences the optional. The returned row id is what
    // the tests later look up.
    std::int64_t add(MessageRow row) { return store_->addMessage(row); }

    // Declared before the store so that it is destroyed after it: the store is gone by the time
    // its folder is cleaned up.
    TemporaryFolder folder_;
    std::optional<ChatStore> store_;
};

TEST_F(ChatMessageQueries, RowsDecodeByTheStoreRules) {
    auto& s = store();
    const auto chat = s.addChat("chat-1", "+15550001");
    // Counts as no text once cleaned. The cases below expect a fallback to the body, or no text
    // when the body holds the same content.
    const auto objects = std::string("\xEF\xBF\xBC \n");
    // Cut inside the text: its length claims more than is left.
    auto truncated = testsupport::attributedBody("cut off");
    // Same letters as the encoded text, used to find where the text begins inside the encoded
    // bytes. The cut below relies on the encoding storing them as one unbroken run.
    const std::string_view cut = "cut off";
    // Keeps all bytes before the text plus its first three, so the body ends after "cut".
    truncated.resize(
        static_cast<std::size_t>(std::search(truncated.begin(), truncated.end(), cut.begin(), cut.end()) -
                                 truncated.begin()) +
        3);

    // Each case lists only the columns it cares about. A date that is unset, 0 or negative is
    // expected as distantPast. The value 1 reads as one second, while 700,000,000,500,000,000
    // reads as nanoseconds and gives 700,000,000.5 seconds, a fraction a double holds exactly.
    struct Case {
        const char* name;
        MessageRow row;
        std::optional<std::string> text;
        Date date;
    } cases[] = {
        {"text is cleaned", {.text = "  hi \n", .date = baseSeconds}, "hi", at(baseSeconds)},
        {"body when no text",
         {.attributedBody = testsupport::attributedBody(" from the body "), .date = 1},
         "from the body",
         at(1)},
        {"body when the text is only objects",
         {.text = objects, .attributedBody = testsupport::attributedBody("body")},
         "body",
         AppleDate::distantPast},
        {"text wins over body",
         {.text = "text", .attributedBody = testsupport::attributedBody("body")},
         "text",
         AppleDate::distantPast},
        {"truncated body", {.attributedBody = truncated, .date = 0}, std::nullopt, AppleDate::distantPast},
        {"objects in both",
         {.text = objects, .attributedBody = testsupport::attributedBody(objects), .date = -4},
         std::nullopt,
         AppleDate::distantPast},
        {"nothing",
         {.date = nanoseconds(baseSeconds) + 500'000'000},
         std::nullopt,
         Date::sinceReferenceDate(baseSeconds + 0.5)},
    };
    for (auto& c : cases) {
        // The case name doubles as the guid, which keeps guids distinct and lets the guid check
        // below reuse it.
        c.row.guid = c.name;
        c.row.chats = {chat};
        const auto rowID = add(c.row);
        const auto message = database().message(rowID);
        // Stops the test here when the row is not found, because the lines below dereference the
        // optional.
        ASSERT_TRUE(message) << c.name;
        EXPECT_EQ(message->text, c.text) << c.name;
        EXPECT_EQ(message->date, c.date) << c.name;
        EXPECT_EQ(message->guid, c.name);
        EXPECT_EQ(message->chatID, chat);
    }

    // The empty values are spelled out because leaving a field out gives the row's default
    // instead: the "mine" row below omits the service and reads back "iMessage". Missing numbers
    // come back as 0 and false, but a missing service stays empty.
    const auto nulls = add({.guid = "nulls",
                            .handleID = std::nullopt,
                            .isFromMe = std::nullopt,
                            .service = std::nullopt,
                            .chats = {chat}});
    const auto m = *database().message(nulls);
    EXPECT_EQ(m.handleID, 0);
    EXPECT_FALSE(m.isFromMe);
    EXPECT_EQ(m.service, std::nullopt);
    const auto mine =
        *database().message(add({.guid = "mine", .handleID = 4, .isFromMe = 1, .chats = {chat}}));
    EXPECT_EQ(mine.handleID, 4);
    EXPECT_TRUE(mine.isFromMe);
    EXPECT_EQ(mine.service, "iMessage");
}

TEST_F(ChatMessageQueries, KindsEditsAndRetractions) {
    auto& s = store();
    const auto chat = s.addChat("chat-1", "+15550001");
    using Kind = Message::Kind;
    // Pins both edges of the reaction range: 2000 and 3999 are inside, 1999 and 4000 outside. A
    // nonzero item type wins over the associated type, so 1 with 2001 is a group event, and a
    // missing item type behaves like 0.
    struct Case {
        std::optional<std::int64_t> itemType, associated;
        Kind kind;
    } kinds[] = {
        {0, 1999, Kind::normal},
        {0, 4000, Kind::normal},
        {0, 2000, Kind::reaction},
        {0, 3999, Kind::reaction},
        {std::nullopt, 3000, Kind::reaction},
        {1, 2001, Kind::groupEvent},
        {2, std::nullopt, Kind::groupEvent},
        {std::nullopt, std::nullopt, Kind::normal},
    };
    // Runs on through both loops, so the rows are named k0 to k7 and then e8 to e12 without a
    // repeat.
    int n = 0;
    for (const auto& c : kinds) {
        const auto rowID = add({.guid = "k" + std::to_string(n++),
                                .itemType = c.itemType,
                                .associatedMessageType = c.associated,
                                .chats = {chat}});
        EXPECT_EQ(database().message(rowID)->kind, c.kind)
            << c.itemType.value_or(-1) << "/" << c.associated.value_or(-1);
    }

    // Zero, a missing value and a negative value all mean that nothing happened. For a retraction
    // the size does not matter: 5 is enough to set the flag.
    struct Edit {
        std::optional<std::int64_t> edited, retracted;
        std::optional<Date> editedAt;
        bool isRetracted;
    } edits[] = {
        {0, 0, std::nullopt, false},   {std::nullopt, std::nullopt, std::nullopt, false},
        {-3, -3, std::nullopt, false}, {nanoseconds(baseSeconds), 0, at(baseSeconds), false},
        {0, 5, std::nullopt, true},
    };
    for (const auto& e : edits) {
        const auto rowID = add({.guid = "e" + std::to_string(n++),
                                .dateEdited = e.edited,
                                .dateRetracted = e.retracted,
                                .chats = {chat}});
        const auto message = *database().message(rowID);
        EXPECT_EQ(message.editedAt, e.editedAt) << e.edited.value_or(-1);
        EXPECT_EQ(message.isRetracted, e.isRetracted) << e.retracted.value_or(-1);
    }
}

// A store that lacks every optional column, but holds look-alike columns with telling values: the reader
// selects its own constants in their place and never reads the look-alikes.
TEST_F(ChatMessageQueries, AbsentOptionalColumnsReadAsConstants) {
    // Without the join table, an attachment query would fail, so the test also shows that none is
    // issued.
    ChatStoreSchema schema{.omittedColumns = testsupport::optionalChatColumns(),
                           .omittedTables = {"message_attachment_join"}};
    auto& s = store(schema);
    // SQLite matches column names without regard to case, so a query naming date_edited would
    // silently read "Date_Edited". The longer entries are each one quoted column name; pasted
    // unquoted into a select list, they would add an expression or comment out the rest of the
    // statement. Each default would visibly change a message: edited, retracted, group event,
    // reaction or having attachments.
    for (const char* column :
         {"\"Date_Edited\" INTEGER DEFAULT 700000000000000000", "\"date_retracted \" INTEGER DEFAULT 5",
          "\"ITEM_TYPE\" INTEGER DEFAULT 1", "\"associated_message_type, 2000 AS x\" INTEGER DEFAULT 2000",
          "\"cache_has_attachments FROM message --\" INTEGER DEFAULT 1"}) {
        s.connection().execute(std::string("ALTER TABLE message ADD COLUMN ") + column);
    }
    const auto chat = s.addChat("chat-1", "+15550001");
    const auto first = add({.guid = "m1", .text = "one", .date = baseSeconds, .chats = {chat}});
    add({.guid = "m2", .text = "two", .date = baseSeconds + 1, .chats = {chat}});

    const auto messages = database().messagesAfter(0, 10);
    // Also fixes that the second row gets the id right after the first, and that results come in
    // ascending order.
    ASSERT_EQ(rowIDs(messages), (std::vector<std::int64_t>{first, first + 1}));
    for (const auto& m : messages) {
        EXPECT_EQ(m.editedAt, std::nullopt);
        EXPECT_FALSE(m.isRetracted);
        EXPECT_EQ(m.kind, Message::Kind::normal);
        EXPECT_TRUE(m.attachments.empty());  // and no attachment query ran: its join table is missing
        EXPECT_TRUE(m.isSearchable());
    }
    // With neither the edit nor the retraction column present, the query gives an empty list
    // instead of an SQL error.
    EXPECT_TRUE(database().messagesEditedAfter(Date()).empty());
    // The dates are stored as plain seconds, far below a bound in nanoseconds, so both messages
    // fall in the earlier part of the thread. Whole messages are compared here, not just row ids.
    EXPECT_EQ(database().thread(messages[1], 5, 5), messages);
}

TEST_F(ChatMessageQueries, AbsentAttachmentColumnsReadAsConstants) {
    auto& s = store({.omittedColumns = {"attachment.total_bytes", "attachment.is_sticker",
                                        "attachment.hide_attachment"}});
    // Differs from the omitted column only in case and defaults to 1, so reading it by mistake
    // would turn the image into a sticker.
    s.connection().execute("ALTER TABLE attachment ADD COLUMN \"Is_Sticker\" INTEGER DEFAULT 1");
    const auto chat = s.addChat("chat-1", "+15550001");
    const auto rowID = add({.guid = "m1", .cacheHasAttachments = 1, .chats = {chat}});
    // The last three values belong to columns this store lacks. They must not surface: the
    // expected attachment below has a size of 0 and both flags false.
    const auto attachment = s.addAttachment(rowID, {.guid = "a1",
                                                    .filename = "/p/a.png",
                                                    .mimeType = "image/png",
                                                    .totalBytes = 99,
                                                    .isSticker = 1,
                                                    .hideAttachment = 1});
    const auto message = *database().message(rowID);
    ASSERT_EQ(message.attachments.size(), 1u);
    EXPECT_EQ(message.attachments[0], (Attachment{attachment, "a1", "/p/a.png", "image/png", std::nullopt,
                                                  std::nullopt, 0, false, false}));
    // Follows from the constants: a PNG that is neither a sticker nor hidden can be indexed.
    EXPECT_TRUE(message.attachments[0].isIndexableImage());
}

TEST_F(ChatMessageQueries, Attachments) {
    auto& s = store();
    const auto chat = s.addChat("chat-1", "+15550001");
    const auto photos = add({.guid = "photos", .cacheHasAttachments = 1, .chats = {chat}});
    // This message gets a join row below but keeps its flag at 0. The flag decides, so its
    // attachment list is expected to be empty.
    const auto notFlagged = add({.guid = "not flagged", .cacheHasAttachments = 0, .chats = {chat}});
    // The reverse case: flagged, yet joined to nothing.
    const auto flaggedEmpty = add({.guid = "flagged empty", .cacheHasAttachments = 1, .chats = {chat}});
    // Attachment row ids in the opposite order of their joins.
    s.connection().execute("INSERT INTO attachment (ROWID, guid, filename) VALUES (20, 'late', '/b')");
    s.connection().execute("INSERT INTO attachment (ROWID, guid, filename) VALUES (10, 'early', '/a')");
    // The placeholders bind in order, giving the joins photos to 20, photos to 10 and not flagged
    // to 10. Inserting 20 before 10 makes the order of the joins differ from the order of the row
    // ids.
    s.connection().execute("INSERT INTO message_attachment_join VALUES (?, 20), (?, 10), (?, 10)",
                           {photos, photos, notFlagged});
    const auto sticker = s.addAttachment(photos, {.guid = "sticker",
                                                  .filename = "~/Library/s.heic",
                                                  .mimeType = "image/heic",
                                                  .uti = "public.heic",
                                                  .transferName = "s.heic",
                                                  .totalBytes = 2048,
                                                  .isSticker = 1,
                                                  .hideAttachment = std::nullopt});

    const auto messages = database().messagesAfter(0, 10);
    ASSERT_EQ(messages.size(), 3u);
    ASSERT_EQ(messages[0].rowID, photos);
    EXPECT_EQ(messages[0].attachments.size(), 3u);
    // Sorted by attachment row id: 10 comes before 20 although it was joined later, and the
    // sticker added last follows both.
    EXPECT_EQ(messages[0].attachments[0].guid, "early");
    EXPECT_EQ(messages[0].attachments[1].guid, "late");
    EXPECT_EQ(messages[0].attachments[2], (Attachment{sticker, "sticker", "~/Library/s.heic", "image/heic",
                                                      "public.heic", "s.heic", 2048, true, false}));
    EXPECT_TRUE(messages[1].attachments.empty());
    EXPECT_TRUE(messages[2].attachments.empty());
    // Two results, because messages are picked by their flag: "flagged empty" is included although
    // it has no attachment, and "not flagged" is left out despite its join row.
    EXPECT_EQ(database().messagesWithAttachments(std::numeric_limits<std::int64_t>::max(), 10).size(), 2u);
    // The bound is exclusive, so passing the row id of "flagged empty" leaves only the older
    // photos message.
    EXPECT_EQ(rowIDs(database().messagesWithAttachments(flaggedEmpty, 10)),
              (std::vector<std::int64_t>{photos}));
    EXPECT_EQ(database().attachmentMessageCount(0), 2);
    // Here the bound is inclusive: counting from "flagged empty" still counts that message itself.
    EXPECT_EQ(database().attachmentMessageCount(flaggedEmpty), 1);
}

TEST_F(ChatMessageQueries, OrderLimitsAndCounts) {
    auto& s = store();
    // An empty table must give 0 for the highest row id, although SQL's MAX over no rows is NULL.
    EXPECT_EQ(database().maxMessageRowID(), 0);
    EXPECT_EQ(database().messageCount(0), 0);
    const auto chat = s.addChat("chat-1", "+15550001");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 120; ++i)
        ids.push_back(add({.guid = "m" + std::to_string(i), .date = baseSeconds + i, .chats = {chat}}));
    // Belongs to no chat. It has the highest row id of all, so it would lead the newest page below
    // if the listing did not skip it.
    const auto orphan = add({.guid = "no conversation", .date = baseSeconds});

    // Newest first: of indexes 0 to 119, a page of 50 runs from 119 down to 70.
    auto newest = database().messagesBefore(std::nullopt, 50);
    ASSERT_EQ(newest.size(), 50u);
    EXPECT_EQ(newest.front().rowID, ids.back());
    EXPECT_EQ(newest.back().rowID, ids[70]);
    // Oldest first, starting after the given id: index 9 is excluded, so the page covers 10 to 59.
    auto oldest = database().messagesAfter(ids[9], 50);
    ASSERT_EQ(oldest.size(), 50u);
    EXPECT_EQ(oldest.front().rowID, ids[10]);
    EXPECT_EQ(oldest.back().rowID, ids[59]);
    EXPECT_EQ(rowIDs(database().messagesBefore(ids[2], 50)), (std::vector<std::int64_t>{ids[1], ids[0]}));

    EXPECT_TRUE(database().messagesAfter(0, 0).empty());
    // SQLite takes a negative LIMIT as no limit at all, so a negative count must be caught before
    // it reaches the query.
    EXPECT_TRUE(database().messagesAfter(0, -1).empty());
    EXPECT_TRUE(database().messagesBefore(std::nullopt, 0).empty());
    EXPECT_FALSE(database().message(9999));
    // The row exists, but a message without a chat is not returned even when asked for by id.
    EXPECT_FALSE(database().message(orphan));
    EXPECT_EQ(database().messagesAfter(ids.back(), 50).size(), 0u);

    // The highest row id and the count below look at the message table without requiring a chat,
    // unlike the listings above.
    EXPECT_EQ(database().maxMessageRowID(), orphan);
    // The bound is inclusive: indexes 100 to 119 are 20 messages, plus the one without a
    // conversation.
    EXPECT_EQ(database().messageCount(ids[100]), 21);  // includes the message without conversation
}

TEST_F(ChatMessageQueries, AMessageInTwoConversations) {
    auto& s = store();
    const auto a = s.addChat("chat-a", "+15550001");
    const auto b = s.addChat("chat-b", "chat900");
    const auto shared =
        add({.guid = "shared", .text = "both", .date = nanoseconds(baseSeconds), .chats = {a, b}});
    const auto onlyB = add({.guid = "b only", .date = nanoseconds(baseSeconds + 10), .chats = {b}});

    // A join with the chats yields two rows for the shared message, yet the list must hold it
    // once.
    const auto all = database().messagesAfter(0, 10);
    EXPECT_EQ(rowIDs(all), (std::vector<std::int64_t>{shared, onlyB}));

    const auto inA = database().messagesInChat(a, at(baseSeconds), at(baseSeconds + 10));
    ASSERT_EQ(rowIDs(inA), (std::vector<std::int64_t>{shared}));
    // The chat id follows the chat that was asked for, so the same message reports a here and b
    // below.
    EXPECT_EQ(inA[0].chatID, a);
    // Both bounds are included.
    const auto inB = database().messagesInChat(b, at(baseSeconds), at(baseSeconds + 10));
    ASSERT_EQ(rowIDs(inB), (std::vector<std::int64_t>{shared, onlyB}));
    EXPECT_EQ(inB[0].chatID, b);
    // Moving each bound inward by one second drops both messages, which sit exactly at 0 and 10
    // seconds.
    EXPECT_EQ(rowIDs(database().messagesInChat(b, at(baseSeconds + 1), at(baseSeconds + 9))),
              std::vector<std::int64_t>{});
    // The thread is taken from the chat named in the message. Through b it holds both messages;
    // through a it would hold just the shared one.
    EXPECT_EQ(database().thread(inB[0], 5, 5).size(), 2u);
}

TEST_F(ChatMessageQueries, BoundTimesAreNanosecondsEvenOnStoresThatCountSeconds) {
    auto& s = store();
    const auto chat = s.addChat("chat-1", "+15550001");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(add({.guid = "s" + std::to_string(i),
                           .date = baseSeconds + i,
                           .dateEdited = baseSeconds + i,
                           .chats = {chat}}));
    }
    const auto anchor = *database().message(ids[2]);
    // Decoding a single row still recognises seconds. It is the comparison inside the queries that
    // works in nanoseconds.
    EXPECT_EQ(anchor.date, at(baseSeconds + 2));
    // The bounds become values near 700,000,000,000,000,000, while the stored dates are near
    // 700,000,000, so no row falls between them.
    EXPECT_TRUE(database().messagesInChat(chat, at(baseSeconds - 10), at(baseSeconds + 10)).empty());
    // The stored edit times are small in the same way, so none of them counts as later than the
    // bound.
    EXPECT_TRUE(database().messagesEditedAfter(at(baseSeconds - 10)).empty());
    // Every stored second count lies below the anchor's nanoseconds: the earlier part holds the chat's last
    // two messages and the later part is empty.
    EXPECT_EQ(rowIDs(database().thread(anchor, 2, 2)), (std::vector<std::int64_t>{ids[3], ids[4]}));
}

TEST_F(ChatMessageQueries, Threads) {
    auto& s = store();
    const auto chat = s.addChat("chat-1", "+15550001");
    const auto other = s.addChat("chat-2", "+15550002");
    // Offsets from the base time, so the rows below can be read as seconds 1 to 6.
    auto ns = [](std::int64_t seconds) { return nanoseconds(baseSeconds + seconds); };
    const auto m1 = add({.guid = "1", .date = ns(1), .chats = {chat}});
    const auto m2 = add({.guid = "2", .date = ns(2), .chats = {chat}});
    // Has the same time as the anchor but sits in another chat, so it must not appear in any
    // thread below.
    add({.guid = "elsewhere", .date = ns(3), .chats = {other}});
    const auto anchor = add({.guid = "anchor", .date = ns(3), .chats = {chat}});
    // Shares the anchor's date, so only the row id can order the two.
    const auto same = add({.guid = "same time", .date = ns(3), .chats = {chat}});
    const auto m5 = add({.guid = "5", .date = ns(5), .chats = {chat}});
    const auto m6 = add({.guid = "6", .date = ns(6), .chats = {chat}});
    // A message stored earlier but with a smaller number and the same date sorts before the anchor.
    const auto M = *database().message(anchor);

    EXPECT_EQ(rowIDs(database().thread(M, 0, 0)), (std::vector<std::int64_t>{anchor}));
    // Three earlier messages are requested but only two exist, so the thread is simply shorter.
    // The one later slot goes to the message with the same date and the higher row id.
    EXPECT_EQ(rowIDs(database().thread(M, 3, 1)), (std::vector<std::int64_t>{m1, m2, anchor, same}));
    EXPECT_EQ(rowIDs(database().thread(M, 1, 3)), (std::vector<std::int64_t>{m2, anchor, same, m5, m6}));
    const auto S = *database().message(same);
    // Seen from the other side of the tie, the anchor takes the single earlier slot and m2 is left
    // out.
    EXPECT_EQ(rowIDs(database().thread(S, 1, 1)), (std::vector<std::int64_t>{anchor, same, m5}));
}

TEST_F(ChatMessageQueries, ThreadsAroundDatesADoubleCannotHold) {
    auto& s = store();
    // Near 700,000,000 seconds, neighbouring doubles are about 119 nanoseconds apart. A stored
    // time such as 700,000,000,123,456,789 therefore may not survive the trip through Date, and
    // the bound built from it can fall just before or just after the row itself.
    for (std::int64_t stored : {std::int64_t{700'000'000'123'456'789}, std::int64_t{700'000'000'987'654'301},
                                std::int64_t{786'543'210'000'000'001}}) {
        // A separate chat for each value keeps the rows of earlier rounds out of the thread. The
        // neighbours lie a full second away, far beyond the rounding error.
        const auto chat = s.addChat("chat-" + std::to_string(stored), "+15550001");
        const auto before =
            add({.guid = "b" + std::to_string(stored), .date = stored - 1'000'000'000, .chats = {chat}});
        const auto anchor = add({.guid = "a" + std::to_string(stored), .date = stored, .chats = {chat}});
        const auto after =
            add({.guid = "c" + std::to_string(stored), .date = stored + 1'000'000'000, .chats = {chat}});
        const auto thread = database().thread(*database().message(anchor), 1, 1);
        // The anchor lands in one part or the other, but the thread holds it once, in order.
        const auto ids = rowIDs(thread);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), anchor), 1) << stored;
        EXPECT_EQ(ids.front(), before) << stored;
        EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end())) << stored;
        EXPECT_LE(ids.size(), 3u);
        // Either ending is accepted, since the direction of the rounding decides which part the
        // anchor falls in.
        EXPECT_TRUE(ids.back() == after || ids.back() == anchor) << stored;
    }
}

TEST_F(ChatMessageQueries, MessagesWithThreadsInBatches) {
    auto& s = store();
    const auto chat = s.addChat("chat-1", "+15550001");
    // One transaction around all the inserts avoids a commit for each row. It has to be committed
    // before the queries, because the reader would not see uncommitted rows.
    s.connection().execute("BEGIN");
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 1001; ++i) {
        ids.push_back(
            add({.guid = "m" + std::to_string(i), .date = nanoseconds(baseSeconds + i), .chats = {chat}}));
    }
    s.connection().execute("COMMIT");

    const auto threads = database().messagesWithThreads(ids, 1, 1);
    ASSERT_EQ(threads.size(), 1001u);
    // The first message has nothing before it and the last nothing after it, so their threads hold
    // two messages, while one in the middle holds three.
    EXPECT_EQ(rowIDs(threads.at(ids[0]).thread), (std::vector<std::int64_t>{ids[0], ids[1]}));
    EXPECT_EQ(rowIDs(threads.at(ids[500]).thread), (std::vector<std::int64_t>{ids[499], ids[500], ids[501]}));
    EXPECT_EQ(rowIDs(threads.at(ids[1000]).thread), (std::vector<std::int64_t>{ids[999], ids[1000]}));
    EXPECT_EQ(threads.at(ids[1000]).message.guid, "m1000");

    // A repeated id gives one entry and an unknown id gives none, so callers must not expect one
    // result per requested id.
    const auto some = database().messagesWithThreads({ids[3], 99999, ids[3]}, 0, 0);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(rowIDs(some.at(ids[3]).thread), (std::vector<std::int64_t>{ids[3]}));

    const auto existing = database().existingMessageRowIDs(ids);
    EXPECT_EQ(existing.size(), 1001u);
    s.connection().execute("DELETE FROM message WHERE ROWID IN (?, ?)", {ids[0], ids[777]});
    std::vector<std::int64_t> asked = ids;
    asked.push_back(424242);
    const auto remaining = database().existingMessageRowIDs(asked);
    // Of 1001 ids, two were deleted and the added one never existed, which leaves 999.
    EXPECT_EQ(remaining.size(), 999u);
    EXPECT_FALSE(remaining.contains(ids[777]));
    EXPECT_FALSE(remaining.contains(424242));
}

TEST_F(ChatMessageQueries, EmptyListsDoNotOpenTheStore) {
    // The "absent" folder is never created, so opening this store must fail. Constructing the
    // reader does not open it.
    const ChatDatabase nowhere(URL::fileURL((folder_.path() / "absent" / "chat.db").string()));
    EXPECT_TRUE(nowhere.messagesWithThreads({}, 3, 3).empty());
    EXPECT_TRUE(nowhere.existingMessageRowIDs({}).empty());
    // Shows that the two calls above succeeded by returning early: the same reader throws as soon
    // as there is an id to look up.
    EXPECT_THROW(nowhere.existingMessageRowIDs({1}), db::DatabaseError);
}

TEST_F(ChatMessageQueries, EditedAfterUsesTheColumnsTheStoreHas) {
    const Date since = at(baseSeconds);
    const auto later = nanoseconds(baseSeconds + 60);
    const auto earlier = nanoseconds(baseSeconds - 60);
    {
        auto& s = store();
        const auto chat = s.addChat("chat-1", "+15550001");
        // Edited and retracted each set a different column, so finding both proves that a later
        // time in either one is enough.
        const auto edited = add({.guid = "edited", .dateEdited = later, .chats = {chat}});
        add({.guid = "old edit", .dateEdited = earlier, .dateRetracted = earlier, .chats = {chat}});
        const auto retracted = add({.guid = "retracted", .dateRetracted = later, .chats = {chat}});
        add({.guid = "plain", .chats = {chat}});
        EXPECT_EQ(rowIDs(database().messagesEditedAfter(since)),
                  (std::vector<std::int64_t>{edited, retracted}));
    }
    // The store is released before its file is deleted, and the file must go because the next
    // store() builds a different schema at the same path.
    store_.reset();
    std::filesystem::remove(folder_.path() / "chat.db");
    {
        // Only the retraction column is missing here, so the query has to keep working with the
        // edit column alone.
        auto& s = store({.omittedColumns = {"message.date_retracted"}});
        const auto chat = s.addChat("chat-1", "+15550001");
        const auto edited = add({.guid = "edited", .dateEdited = later, .chats = {chat}});
        add({.guid = "old edit", .dateEdited = earlier, .chats = {chat}});
        EXPECT_EQ(rowIDs(database().messagesEditedAfter(since)), (std::vector<std::int64_t>{edited}));
    }
}

}  // namespace
}  // namespace nimbret
