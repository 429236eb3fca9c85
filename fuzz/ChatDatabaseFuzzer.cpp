// The chat database at the SQL level: a store of the Messages schema as the test support writes it (with
// optional columns, any other column or whole tables left out) holding rows of any storage class, read
// through every operation of ChatDatabase and the messages reader. A read throws nothing but the database's
// error, and what a read returns is what the store holds: every listing complete and in its order, threads
// and a conversation's messages in the order of their join rows, attachments in row id order, conversations
// with their participants in the store's row order, and the same message decoded alike by every operation.
// The messages reader never throws where it promises not to, and a message's thread text holds its line.
//
// The input is a header of 9 bytes followed by rows (fuzz/support/StoreRows.h), whose bodies are archived
// attributed strings around their text:
//   0-1  the optional columns left out: bit i (little-endian) for the i-th of optionalChatColumns()
//   2    bits 0-6: the tables left out, bit i for the i-th table of the schema; bit 7: a write-ahead log,
//        as the Messages application keeps, with the writer's connection open while the store is read
//   3    one more column left out: 0 for none, else (byte - 1) modulo the columns of the schema
//   4    the limit of the listings: the byte modulo 16
//   5    the row id the listings start from (signed)
//   6    the thread counts: bits 0-2 the messages before, bits 3-5 those after
//   7    a time window for a conversation's messages: one hour from recent + (signed byte) x 10 minutes
//   8    the reads made (each opens the store anew, so an input makes a few): bit 0 the access check, the
//        handles and conversations, bit 1 the counts and the existence test, bit 2 the limited listings,
//        bit 3 single messages and their threads, bit 4 a conversation's messages, bit 5 several messages
//        with their threads and the edited messages, bit 6 the messages reader; all when bits 0-6 are clear

#include <algorithm>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "NimbretCore/indexing/MessagesReader.h"
#include "fuzz/support/InputFile.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "fuzz/support/StoreRows.h"
#include "messages/AppleDate.h"
#include "platform/database/DatabaseError.h"
#include "tests/messages/AttributedBodies.h"
#include "tests/messages/ChatStore.h"

namespace nimbret::fuzz {

namespace {

namespace fs = std::filesystem;
using testsupport::ChatStore;
using testsupport::ChatStoreSchema;

// How many messages each input checks one by one (single reads, threads, conversations, entries): every
// read opens the store anew, and the fuzzer reaches the others through the row id the listings start from.
constexpr std::size_t checkedMessages = 2;
constexpr std::int64_t int64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int64Max = std::numeric_limits<std::int64_t>::max();

// The tables and columns of the whole schema, in the writer's order.
const std::vector<StoreTable>& fullSchema() {
    static const std::vector<StoreTable> tables = [] {
        const fs::path path = inputFolder() / "schema.db";
        fs::remove(path);
        ChatStore store(path);
        auto found = storeTables(store.connection());
        store.close();
        fs::remove(path);
        return found;
    }();
    return tables;
}

std::vector<std::string> allColumns() {
    std::vector<std::string> names;
    for (const StoreTable& table : fullSchema()) {
        for (const std::string& column : table.columns) names.push_back(table.name + "." + column);
    }
    return names;
}

struct Header {
    ChatStoreSchema schema;
    std::int64_t limit = 0;
    std::int64_t pivot = 0;
    std::int64_t before = 0;
    std::int64_t after = 0;
    Date from;
    Date to;
    std::uint8_t reads = 0;
};

// The groups of reads an input makes.
enum Reads : std::uint8_t {
    accessReads = 1,
    countReads = 2,
    listingReads = 4,
    messageReads = 8,
    conversationReads = 16,
    threadReads = 32,
    readerReads = 64,
    allReads = 127,
};

Header readHeader(InputBytes& input) {
    Header header;
    const auto omittedColumns = static_cast<std::uint16_t>(input.littleEndian(2));
    std::size_t bit = 0;
    for (const std::string& name : testsupport::optionalChatColumns()) {
        if (omittedColumns & (1u << bit++)) header.schema.omittedColumns.insert(name);
    }
    const std::uint8_t tables = input.byte();
    for (std::size_t index = 0; index < fullSchema().size() && index < 7; ++index) {
        if (tables & (1u << index)) header.schema.omittedTables.insert(fullSchema()[index].name);
    }
    header.schema.writeAheadLog = (tables & 0x80) != 0;
    if (const std::uint8_t extra = input.byte(); extra != 0) {
        const auto names = allColumns();
        header.schema.omittedColumns.insert(names[(extra - 1u) % names.size()]);
    }
    header.limit = input.byte() % 16;
    header.pivot = static_cast<std::int8_t>(input.byte());
    const std::uint8_t counts = input.byte();
    header.before = counts & 7;
    header.after = (counts >> 3) & 7;
    const auto window = static_cast<std::int8_t>(input.byte());
    header.from = Date::sinceReferenceDate(recentNanoseconds / 1e9 + window * 600.0);
    header.to = header.from + 3600.0;
    header.reads = input.byte() & allReads;
    if (header.reads == 0) header.reads = allReads;
    return header;
}

db::Blob bodyOf(std::string_view text) {
    const auto body = testsupport::attributedBody(text);
    return db::Blob(body.begin(), body.end());
}

// The value of a read, or nothing when it failed with the database's error.
template <class Read>
auto attempt(Read&& read) -> std::optional<decltype(read())> {
    try {
        return read();
    } catch (const db::DatabaseError&) {
        return std::nullopt;
    }
}

std::optional<std::int64_t> integerOf(const db::DatabaseValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value.storage())) return *integer;
    return std::nullopt;
}

// Nothing also when the row has no such column.
std::optional<std::int64_t> integerOf(const db::DatabaseValue* value) {
    return value ? integerOf(*value) : std::nullopt;
}

std::int64_t rowIDOf(const db::Row& row) {
    return row.get<std::int64_t>(0);
}

// A join row of a conversation: the message's join date as stored and the message's row id.
struct JoinRow {
    db::DatabaseValue date;
    std::int64_t messageID = 0;
};

bool joinOrder(const JoinRow& a, const JoinRow& b) {
    const int order = compareStored(a.date, b.date);
    return order != 0 ? order < 0 : a.messageID < b.messageID;
}

// The store as it was written, read back row by row: what the reader's answers are checked against.
class Stored {
  public:
    explicit Stored(const fs::path& path) : tables_(storedTables(path)) {
        for (const db::Row& row : table("message")) messages_.emplace(rowIDOf(row), &row);
        for (const db::Row& row : table("attachment")) attachments_.insert(rowIDOf(row));
        for (const db::Row& row : table("chat_message_join")) {
            const auto message = integerOf(columnValue(row, "message_id"));
            if (message && messages_.contains(*message)) readable_.insert(*message);
        }
    }

    bool hasTable(const std::string& name) const { return tables_.contains(name); }
    bool hasColumn(const std::string& table, std::string_view column) const {
        const auto found = tables_.find(table);
        return found != tables_.end() && found->second.hasColumn(column);
    }
    // The rows of a table; none when the store lacks it.
    const std::vector<db::Row>& table(const std::string& name) const {
        static const std::vector<db::Row> none;
        const auto found = tables_.find(name);
        return found == tables_.end() ? none : found->second.rows;
    }

    // The row ids of the messages that have a conversation (the only ones the message query reads), in
    // ascending order.
    const std::set<std::int64_t>& readable() const { return readable_; }
    const std::map<std::int64_t, const db::Row*>& messages() const { return messages_; }

    // The stored value of a message's column; NULL when the store lacks the column.
    db::DatabaseValue messageValue(std::int64_t rowID, std::string_view column) const {
        const db::DatabaseValue* value = columnValue(*messages_.at(rowID), column);
        return value ? *value : db::DatabaseValue();
    }

    // The rows of the join table that join a message to a conversation.
    std::int64_t joinCount(std::int64_t messageID) const {
        return std::count_if(
            table("chat_message_join").begin(), table("chat_message_join").end(),
            [&](const db::Row& row) { return integerOf(columnValue(row, "message_id")) == messageID; });
    }

    // The conversations a message is joined to.
    std::set<std::int64_t> chatsOf(std::int64_t messageID) const {
        std::set<std::int64_t> chats;
        for (const db::Row& row : table("chat_message_join")) {
            if (integerOf(columnValue(row, "message_id")) != messageID) continue;
            if (const auto chat = integerOf(columnValue(row, "chat_id"))) chats.insert(*chat);
        }
        return chats;
    }

    // The join rows of conversation `chatID` whose message exists, in the thread order.
    std::vector<JoinRow> joinRows(std::int64_t chatID) const {
        std::vector<JoinRow> rows;
        for (const db::Row& row : table("chat_message_join")) {
            const auto message = integerOf(columnValue(row, "message_id"));
            if (integerOf(columnValue(row, "chat_id")) != chatID || !message || !messages_.contains(*message))
                continue;
            const db::DatabaseValue* date = columnValue(row, "message_date");
            rows.push_back({date ? *date : db::DatabaseValue(), *message});
        }
        std::sort(rows.begin(), rows.end(), joinOrder);
        return rows;
    }

    // The attachments a message is read with: those joined to it, by row id, when its flag says it has any.
    std::vector<std::int64_t> attachmentsOf(std::int64_t messageID) const {
        std::vector<std::int64_t> found;
        if (integerOf(messageValue(messageID, "cache_has_attachments")).value_or(0) == 0) return found;
        for (const db::Row& row : table("message_attachment_join")) {
            const auto attachment = integerOf(columnValue(row, "attachment_id"));
            if (integerOf(columnValue(row, "message_id")) == messageID && attachment &&
                attachments_.contains(*attachment))
                found.push_back(*attachment);
        }
        std::sort(found.begin(), found.end());
        return found;
    }

  private:
    std::map<std::string, StoredTable> tables_;
    std::map<std::int64_t, const db::Row*> messages_;
    std::set<std::int64_t> attachments_;
    std::set<std::int64_t> readable_;
};

std::vector<std::int64_t> rowIDs(const std::vector<Message>& messages) {
    std::vector<std::int64_t> ids;
    for (const Message& message : messages) ids.push_back(message.rowID);
    return ids;
}

// What a listing limited to `limit` returns of the messages `ids` (in the listing's order) that `keep`
// accepts. The limit counts the statement's rows, one per conversation a message is joined to, and a message
// comes once however many of its rows the limit lets through: a listing can hold fewer messages than its
// limit while more exist.
template <class Range, class Keep>
std::vector<std::int64_t> listed(const Stored& stored, const Range& ids, std::int64_t limit, Keep&& keep) {
    std::vector<std::int64_t> kept;
    std::int64_t rows = 0;
    for (const std::int64_t id : ids) {
        if (rows >= limit) break;
        if (!keep(id)) continue;
        kept.push_back(id);
        rows += stored.joinCount(id);
    }
    return kept;
}

bool sameExceptConversation(const Message& a, Message b) {
    b.chatID = a.chatID;
    return a == b;
}

// The thread around a message as the join rows give it: up to `before` rows before (date, row id) and up
// to `after` + 1 from it on, rows without a join date in neither.
std::vector<std::int64_t> expectedThread(const Stored& stored, const Message& around, std::int64_t before,
                                         std::int64_t after) {
    const db::DatabaseValue anchor(AppleDate::chatDBValue(around.date));
    std::vector<std::int64_t> earlier;
    std::vector<std::int64_t> later;
    for (const JoinRow& row : stored.joinRows(around.chatID)) {
        if (row.date.isNull()) continue;
        const int order = compareStored(row.date, anchor);
        (order < 0 || (order == 0 && row.messageID < around.rowID) ? earlier : later)
            .push_back(row.messageID);
    }
    if (static_cast<std::int64_t>(earlier.size()) > before)
        earlier.erase(earlier.begin(), earlier.end() - before);
    if (static_cast<std::int64_t>(later.size()) > after + 1) later.resize(after + 1);
    earlier.insert(earlier.end(), later.begin(), later.end());
    return earlier;
}

void checkThread(const Stored& stored, const std::map<std::int64_t, Message>& all, const Message& around,
                 const std::vector<Message>& thread, std::int64_t before, std::int64_t after) {
    NIMBRET_PROMISE(rowIDs(thread) == expectedThread(stored, around, before, after));
    for (const Message& message : thread) {
        NIMBRET_PROMISE(message.chatID == around.chatID);
        if (const auto found = all.find(message.rowID); found != all.end())
            NIMBRET_PROMISE(sameExceptConversation(found->second, message));
    }
}

// The messages of a conversation whose join date lies between the two bounds, in join order.
std::vector<std::int64_t> expectedInChat(const Stored& stored, std::int64_t chatID, Date from, Date to) {
    const db::DatabaseValue low(AppleDate::chatDBValue(from));
    const db::DatabaseValue high(AppleDate::chatDBValue(to));
    std::vector<std::int64_t> ids;
    for (const JoinRow& row : stored.joinRows(chatID)) {
        if (!row.date.isNull() && compareStored(row.date, low) >= 0 && compareStored(row.date, high) <= 0)
            ids.push_back(row.messageID);
    }
    return ids;
}

// The conversations, or nothing when their read failed with the database's error.
std::optional<std::vector<Chat>> checkHandlesAndChats(
    const ChatDatabase& database, const Stored& stored,
    const std::optional<std::unordered_map<std::int64_t, Handle>>& handles) {
    NIMBRET_PROMISE(database.checkAccess().has_value() != stored.hasTable("handle"));
    if (handles) {
        std::set<std::int64_t> expected;
        for (const db::Row& row : stored.table("handle")) expected.insert(rowIDOf(row));
        std::set<std::int64_t> found;
        for (const auto& [rowID, handle] : *handles) {
            NIMBRET_PROMISE(handle.rowID == rowID);
            found.insert(rowID);
        }
        NIMBRET_PROMISE(found == expected);
    }

    auto chats = attempt([&] { return database.chats(); });
    if (!chats) return chats;
    std::vector<std::int64_t> order;
    for (const db::Row& row : stored.table("chat")) order.push_back(rowIDOf(row));
    std::vector<std::int64_t> found;
    std::set<std::int64_t> handleIDs;
    for (const db::Row& row : stored.table("handle")) handleIDs.insert(rowIDOf(row));
    for (const Chat& chat : *chats) {
        found.push_back(chat.rowID);
        std::vector<std::int64_t> expected;
        for (const db::Row& row : stored.table("chat_handle_join")) {
            const auto handle = integerOf(columnValue(row, "handle_id"));
            if (integerOf(columnValue(row, "chat_id")) == chat.rowID && handle && handleIDs.contains(*handle))
                expected.push_back(*handle);
        }
        std::vector<std::int64_t> participants;
        for (const Handle& participant : chat.participants) {
            participants.push_back(participant.rowID);
            if (handles) NIMBRET_PROMISE(handles->at(participant.rowID) == participant);
        }
        NIMBRET_PROMISE(participants == expected);
        NIMBRET_PROMISE(!chat.displayName || !chat.displayName->empty());
    }
    NIMBRET_PROMISE(found == order);
    return chats;
}

void checkCounts(const ChatDatabase& database, const Stored& stored, const Header& header,
                 const std::vector<std::int64_t>& candidates) {
    std::int64_t atOrAbove = 0;
    std::int64_t withAttachments = 0;
    for (const auto& [rowID, row] : stored.messages()) {
        if (rowID < header.pivot) continue;
        ++atOrAbove;
        if (integerOf(columnValue(*row, "cache_has_attachments")) == 1) ++withAttachments;
    }
    if (const auto count = attempt([&] { return database.messageCount(header.pivot); }))
        NIMBRET_PROMISE(*count == atOrAbove);
    if (const auto count = attempt([&] { return database.attachmentMessageCount(header.pivot); }))
        NIMBRET_PROMISE(*count == withAttachments);
    if (const auto largest = attempt([&] { return database.maxMessageRowID(); }))
        NIMBRET_PROMISE(*largest == (stored.messages().empty() ? 0 : stored.messages().rbegin()->first));
    if (const auto existing = attempt([&] { return database.existingMessageRowIDs(candidates); })) {
        std::unordered_set<std::int64_t> expected;
        for (const std::int64_t id : candidates) {
            if (stored.messages().contains(id)) expected.insert(id);
        }
        NIMBRET_PROMISE(*existing == expected);
    }
}

void checkListings(const ChatDatabase& database, const Stored& stored, const Header& header) {
    const auto& readable = stored.readable();
    const std::vector<std::int64_t> descending(readable.rbegin(), readable.rend());
    const auto flagged = [&](std::int64_t id) {
        return integerOf(stored.messageValue(id, "cache_has_attachments")) == 1;
    };
    if (const auto after = attempt([&] { return database.messagesAfter(header.pivot, header.limit); })) {
        NIMBRET_PROMISE(rowIDs(*after) == listed(stored, readable, header.limit,
                                                 [&](std::int64_t id) { return id > header.pivot; }));
    }
    if (const auto before = attempt([&] { return database.messagesBefore(std::nullopt, header.limit); }))
        NIMBRET_PROMISE(rowIDs(*before) ==
                        listed(stored, descending, header.limit, [](std::int64_t) { return true; }));
    if (const auto before = attempt([&] { return database.messagesBefore(header.pivot, header.limit); })) {
        NIMBRET_PROMISE(rowIDs(*before) == listed(stored, descending, header.limit,
                                                  [&](std::int64_t id) { return id < header.pivot; }));
    }
    if (const auto with =
            attempt([&] { return database.messagesWithAttachments(header.pivot, header.limit); })) {
        NIMBRET_PROMISE(rowIDs(*with) == listed(stored, descending, header.limit, [&](std::int64_t id) {
                            return id < header.pivot && flagged(id);
                        }));
    }
}

// Every message of the store with a conversation, each once and in row id order, or nothing when the read
// failed with the database's error.
std::optional<std::map<std::int64_t, Message>> checkEveryMessage(const ChatDatabase& database,
                                                                 const Stored& stored) {
    const auto every = attempt([&] { return database.messagesAfter(int64Min, int64Max); });
    if (!every) return std::nullopt;
    NIMBRET_PROMISE(rowIDs(*every) == listed(stored, stored.readable(), int64Max,
                                             [](std::int64_t id) { return id > int64Min; }));
    std::map<std::int64_t, Message> all;
    for (const Message& message : *every) {
        NIMBRET_PROMISE(stored.chatsOf(message.rowID).contains(message.chatID));
        std::vector<std::int64_t> attachments;
        for (const Attachment& attachment : message.attachments) attachments.push_back(attachment.rowID);
        NIMBRET_PROMISE(attachments == stored.attachmentsOf(message.rowID));
        all.emplace(message.rowID, message);
    }
    return all;
}

// The messages checked one by one: the first above the row id the listings start from, else the first.
std::vector<const Message*> checkedOf(const std::map<std::int64_t, Message>& all, std::int64_t pivot) {
    auto next = all.upper_bound(pivot);
    if (next == all.end()) next = all.begin();
    std::vector<const Message*> checked;
    for (; next != all.end() && checked.size() < checkedMessages; ++next) checked.push_back(&next->second);
    return checked;
}

void checkMessages(const ChatDatabase& database, const Stored& stored, const Header& header,
                   const std::map<std::int64_t, Message>& all) {
    for (const Message* checked : checkedOf(all, header.pivot)) {
        const Message& message = *checked;
        const std::int64_t rowID = message.rowID;
        if (const auto single = attempt([&] { return database.message(rowID); })) {
            NIMBRET_PROMISE(single->has_value());
            NIMBRET_PROMISE(sameExceptConversation(message, **single));
            NIMBRET_PROMISE(stored.chatsOf(rowID).contains((*single)->chatID));
        }
        if (const auto thread =
                attempt([&] { return database.thread(message, header.before, header.after); }))
            checkThread(stored, all, message, *thread, header.before, header.after);
    }
}

void checkConversations(const ChatDatabase& database, const Stored& stored, const Header& header,
                        const std::map<std::int64_t, Message>& all) {
    std::set<std::int64_t> conversations;
    for (const Message* checked : checkedOf(all, header.pivot)) conversations.insert(checked->chatID);
    const Date always = Date::sinceReferenceDate(-1e12);
    const Date never = Date::sinceReferenceDate(1e12);
    for (const std::int64_t chatID : conversations) {
        for (const auto& [from, to] : {std::pair{always, never}, std::pair{header.from, header.to}}) {
            const auto inChat = attempt([&] { return database.messagesInChat(chatID, from, to); });
            if (!inChat) continue;
            NIMBRET_PROMISE(rowIDs(*inChat) == expectedInChat(stored, chatID, from, to));
            for (const Message& message : *inChat) {
                NIMBRET_PROMISE(message.chatID == chatID);
                NIMBRET_PROMISE(sameExceptConversation(all.at(message.rowID), message));
            }
        }
    }
}

void checkThreads(const ChatDatabase& database, const Stored& stored, const Header& header,
                  const std::vector<std::int64_t>& candidates, const std::map<std::int64_t, Message>* all) {
    const auto threads =
        attempt([&] { return database.messagesWithThreads(candidates, header.before, header.after); });
    if (!threads) return;
    std::set<std::int64_t> expected;
    for (const std::int64_t id : candidates) {
        if (stored.readable().contains(id)) expected.insert(id);
    }
    std::set<std::int64_t> found;
    static const std::map<std::int64_t, Message> none;
    for (const auto& [rowID, entry] : *threads) {
        found.insert(rowID);
        NIMBRET_PROMISE(entry.message.rowID == rowID);
        NIMBRET_PROMISE(stored.chatsOf(rowID).contains(entry.message.chatID));
        if (all) NIMBRET_PROMISE(sameExceptConversation(all->at(rowID), entry.message));
        checkThread(stored, all ? *all : none, entry.message, entry.thread, header.before, header.after);
    }
    NIMBRET_PROMISE(found == expected);
}

void checkEdits(const ChatDatabase& database, const Stored& stored) {
    const auto edited = attempt(
        [&] { return database.messagesEditedAfter(Date::sinceReferenceDate(recentNanoseconds / 1e9)); });
    if (!edited) return;
    const db::DatabaseValue bound(recentNanoseconds);
    std::vector<std::string> columns;
    for (const char* column : {"date_edited", "date_retracted"}) {
        if (stored.hasColumn("message", column)) columns.emplace_back(column);
    }
    const auto expected = listed(stored, stored.readable(), int64Max, [&](std::int64_t id) {
        return std::any_of(columns.begin(), columns.end(), [&](const std::string& column) {
            return compareStored(stored.messageValue(id, column), bound) > 0;
        });
    });
    NIMBRET_PROMISE(rowIDs(*edited) == expected);
}

void checkReader(const URL& url, const ChatDatabase& database, const std::map<std::int64_t, Message>& all,
                 const std::vector<const Message*>& checked, const std::optional<std::vector<Chat>>& chats,
                 const MessagesReader::Handles& handles) {
    const MessagesReader reader(url);
    std::vector<Item> items;
    for (const Message* each : checked) {
        const Message& message = *each;
        const std::int64_t rowID = message.rowID;
        const Chat* chat = nullptr;
        if (chats) {
            const auto found = std::find_if(chats->begin(), chats->end(),
                                            [&](const Chat& c) { return c.rowID == message.chatID; });
            if (found != chats->end()) chat = &*found;
        }
        const auto entries = reader.entries(message, chat, SourceSettings{});
        // No photo is on disk beside the store: a message gives its own item or nothing.
        NIMBRET_PROMISE(entries.size() == (message.isSearchable() && message.text ? 1u : 0u));
        if (entries.empty()) continue;
        Item item = entries.front().item;
        NIMBRET_PROMISE(item.kind == ItemKind::message && item.message && item.message->rowID == rowID);
        item.id = static_cast<std::int64_t>(items.size()) + 1;
        items.push_back(item);

        const auto now = attempt([&] { return database.message(rowID); });
        const bool matches = now && *now && (*now)->guid == message.guid && (*now)->isSearchable();
        const auto extraction = reader.extraction(item, handles);
        NIMBRET_PROMISE(extraction.has_value() == matches);
        if (!extraction) continue;
        NIMBRET_PROMISE(extraction->texts.size() == 1 && extraction->images.empty());
        NIMBRET_PROMISE(extraction->texts.front().locator == Locator::whole());
        const std::string line = MessagesReader::threadLine(**now, MessagesReader::focalCharacters, handles);
        NIMBRET_PROMISE(extraction->texts.front().text.find(line) != std::string::npos);
    }
    const auto texts = attempt([&] { return reader.threadTexts(items, handles); });
    if (!texts) return;
    NIMBRET_PROMISE(texts->size() == items.size());
    for (const Item& item : items) {
        const auto text = texts->find(item.id);
        NIMBRET_PROMISE(text != texts->end());
        const std::string line =
            MessagesReader::threadLine(all.at(item.message->rowID), MessagesReader::focalCharacters, handles);
        NIMBRET_PROMISE(text->second.find(line) != std::string::npos);
    }
}

void check(const fs::path& path, const Header& header) {
    const URL url = URL::fileURL(path.string());
    const ChatDatabase database(url);
    const Stored stored(path);

    // Row ids asked for: a few that may or may not exist (a duplicate among them gives one entry), and for
    // the existence test every message's.
    const std::vector<std::int64_t> candidates = {int64Min,         -1, 0,       1, 2, header.pivot,
                                                  header.pivot + 1, 1,  int64Max};
    std::vector<std::int64_t> existing = candidates;
    for (const auto& [rowID, row] : stored.messages()) existing.push_back(rowID);

    const auto wants = [&](int reads) { return (header.reads & reads) != 0; };
    std::optional<std::unordered_map<std::int64_t, Handle>> handles;
    std::optional<std::vector<Chat>> chats;
    if (wants(accessReads | readerReads)) {
        handles = attempt([&] { return database.handles(); });
        chats = checkHandlesAndChats(database, stored, handles);
    }
    if (wants(countReads)) checkCounts(database, stored, header, existing);
    if (wants(listingReads)) checkListings(database, stored, header);
    std::optional<std::map<std::int64_t, Message>> all;
    if (wants(messageReads | conversationReads | threadReads | readerReads))
        all = checkEveryMessage(database, stored);
    if (all && wants(messageReads)) checkMessages(database, stored, header, *all);
    if (all && wants(conversationReads)) checkConversations(database, stored, header, *all);
    if (wants(threadReads)) {
        checkThreads(database, stored, header, candidates, all ? &*all : nullptr);
        checkEdits(database, stored);
    }
    if (all && handles && wants(readerReads))
        checkReader(url, database, *all, checkedOf(*all, header.pivot), chats, *handles);
}

// The input of a seed: the header that leaves out the optional columns `omittedColumns` (no table, no
// other column), keeps a write-ahead log or not, and gives the listings' limit, their start and the thread
// counts; then the rows that `fill` writes through the test support's writer into a store of that schema.
std::string seedInput(std::uint16_t omittedColumns, bool writeAheadLog, std::uint8_t limit, std::int8_t pivot,
                      std::uint8_t counts, const std::function<void(ChatStore&)>& fill) {
    const std::string bytes = {static_cast<char>(omittedColumns & 0xFF),
                               static_cast<char>(omittedColumns >> 8),
                               static_cast<char>(writeAheadLog ? 0x80 : 0),
                               0,
                               static_cast<char>(limit),
                               static_cast<char>(pivot),
                               static_cast<char>(counts),
                               0,
                               0};
    InputBytes header({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    const ChatStoreSchema schema = readHeader(header).schema;
    return bytes + seedRows([&](const fs::path& path) { return ChatStore(path, schema); }, fill);
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    using testsupport::AttachmentRow;
    using testsupport::MessageRow;
    constexpr std::int64_t second = 1'000'000'000;
    constexpr std::uint8_t fiveBeforeTwoAfter = 5 | 2 << 3;
    const auto at = [](std::int64_t seconds) { return recentNanoseconds + seconds * second; };

    seeds.add(
        "conversations", seedInput(0, false, 4, 0, fiveBeforeTwoAfter, [&](ChatStore& store) {
            const auto alice = store.addHandle("+15550001");
            const auto bob = store.addHandle("bob@example.com", "SMS");
            const auto direct = store.addChat("iMessage;-;+15550001", "+15550001");
            store.joinHandle(direct, alice);
            const auto group = store.addChat("chat1", "chat123", "iMessage", 43, "Trip");
            store.joinHandle(group, alice);
            store.joinHandle(group, bob);
            store.joinHandle(group, 99);  // a handle that is gone
            store.addMessage({.guid = "m1",
                              .text = "Dinner at eight?",
                              .handleID = alice,
                              .date = at(-600),
                              .chats = {direct}});
            store.addMessage(
                {.guid = "m2", .text = "Yes", .isFromMe = 1, .date = at(-300), .chats = {direct}});
            store.addMessage({.guid = "m3",
                              .attributedBody = testsupport::attributedBody("from the body"),
                              .handleID = bob,
                              .date = at(0),
                              .chats = {group}});
            store.addMessage({.guid = "m4",
                              .text = "Loved",
                              .date = at(10),
                              .associatedMessageType = 2000,
                              .chats = {group}});
            store.addMessage(
                {.guid = "m5", .text = "renamed", .date = at(20), .itemType = 2, .chats = {group}});
            store.addMessage(
                {.guid = "m6", .text = "fixed", .date = at(30), .dateEdited = at(90), .chats = {group}});
            store.addMessage(
                {.guid = "m7", .text = "gone", .date = at(40), .dateRetracted = at(95), .chats = {group}});
            const auto photo = store.addMessage({.guid = "m8",
                                                 .handleID = alice,
                                                 .date = at(50),
                                                 .cacheHasAttachments = 1,
                                                 .chats = {direct}});
            store.addAttachment(photo, {.guid = "a1",
                                        .filename = "~/Library/Messages/Attachments/a.jpg",
                                        .mimeType = "image/jpeg",
                                        .totalBytes = 2048});
            store.addAttachment(photo, {.guid = "a2", .uti = "public.png", .isSticker = 1});
            store.addMessage({.guid = "m9", .text = "in both", .date = at(60), .chats = {direct, group}});
            store.addMessage({.guid = "m10", .text = "without a conversation", .date = at(70)});
        }));
    seeds.add("seconds", seedInput(0, true, 3, 2, 1 | 1 << 3, [&](ChatStore& store) {
                  const auto handle = store.addHandle("+15550002");
                  const auto chat = store.addChat("c", "+15550002", "SMS");
                  store.joinHandle(chat, handle);
                  for (std::int64_t i = 0; i < 6; ++i) {
                      store.addMessage({.guid = "s" + std::to_string(i),
                                        .text = "line " + std::to_string(i),
                                        .handleID = i % 2 ? handle : 0,
                                        .isFromMe = i % 2 ? 0 : 1,
                                        .date = 700'000'000 + i * 60,
                                        .chats = {chat}});
                  }
              }));
    seeds.add("same-dates", seedInput(0, false, 10, 0, 2 | 2 << 3, [&](ChatStore& store) {
                  const auto chat = store.addChat("g", "chat9", "iMessage", 43);
                  for (std::int64_t i = 0; i < 5; ++i) {
                      store.addMessage({.guid = "d" + std::to_string(i),
                                        .text = "same time",
                                        .date = at(0) + 123,
                                        .chats = {chat},
                                        .joinDate = at(i < 3 ? 0 : 1)});
                  }
              }));
    // Every optional column left out.
    seeds.add("without-optional-columns",
              seedInput(0x03FF, false, 15, 0, fiveBeforeTwoAfter, [&](ChatStore& store) {
                  const auto handle = store.addHandle(std::nullopt, std::nullopt);
                  const auto chat = store.addChat("plain", std::nullopt, std::nullopt);
                  store.joinHandle(chat, handle);
                  const auto message = store.addMessage({.guid = "p1",
                                                         .text = "  \xEF\xBF\xBC  ",
                                                         .handleID = std::nullopt,
                                                         .isFromMe = std::nullopt,
                                                         .date = std::nullopt,
                                                         .chats = {chat}});
                  store.addAttachment(message, {.guid = "pa", .filename = "/tmp/x.heic"});
                  store.addMessage({.guid = "p2", .text = "after", .date = at(5), .chats = {chat}});
              }));
    seeds.add("odd-values", seedInput(0, false, 15, -1, fiveBeforeTwoAfter, [&](ChatStore& store) {
                  const auto chat = store.addChat("o", "+1");
                  store.addMessage({.guid = "o1", .text = "first", .date = at(0), .chats = {chat}});
                  auto& connection = store.connection();
                  connection.execute(
                      "INSERT INTO message (ROWID, guid, text, attributedBody, handle_id, date, date_edited) "
                      "VALUES (-5, ?, ?, ?, ?, ?, ?)",
                      {db::Blob{'g', 0xFF}, db::Blob{0xC3, 0x28}, std::string("not a body"), 2.5, "yesterday",
                       std::int64_t{-1}});
                  connection.execute("INSERT INTO chat_message_join VALUES (?, -5, ?)", {chat, "later"});
                  connection.execute("INSERT INTO chat_message_join VALUES (?, 1, NULL)", {chat + 1});
                  connection.execute("INSERT INTO chat_handle_join VALUES (?, ?)", {chat, "nobody"});
              }));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    using namespace nimbret::fuzz;
    InputBytes input({data, size});
    const Header header = readHeader(input);
    const std::filesystem::path path = inputFolder() / "chat.db";
    removeStore(path);
    std::optional<ChatStore> store;
    try {
        store.emplace(path, header.schema);
        insertRows(store->connection(), input, bodyOf);
    } catch (const db::DatabaseError&) {
        return 0;  // a schema SQLite refuses: a table left without columns, a key on a column left out
    }
    if (!header.schema.writeAheadLog) store->close();
    checkReads([&] { check(path, header); });
    return 0;
}
