// The message queries of ChatDatabase: one parameterised message query, the attachment query it runs per
// batch, and the operations built on them.

#include <algorithm>
#include <limits>
#include <span>

#include "messages/AppleDate.h"
#include "messages/AttributedBody.h"
#include "messages/ChatDatabase.h"
#include "messages/ChatRows.h"
#include "messages/MessageText.h"

namespace nimbret {

using chatrows::columnOrConstant;
using chatrows::optionalAt;

namespace {

// Serves as the open upper bound in messagesBefore and as the overflow guard in readThread.
constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();

// "?,?,...,?" with `count` placeholders.
std::string placeholders(std::size_t count) {
    // A count of 3 gives "?,?,?". A count of 0 gives an empty string, which does not arise here
    // because forEachBatch does not call its body for an empty list.
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) text.push_back(',');
        text.push_back('?');
    }
    return text;
}

// Calls `body(batch)` for consecutive slices of at most ChatDatabase::batchSize row ids, in order.
template <class Body>
void forEachBatch(const std::vector<std::int64_t>& rowIDs, Body&& body) {
    // With 1200 ids the body sees slices of 500, 500 and 200. The slices point into `rowIDs`, so
    // they must not be kept beyond its lifetime. This bounds the parameters of one statement
    // however long the list is.
    for (std::size_t start = 0; start < rowIDs.size(); start += ChatDatabase::batchSize) {
        const std::size_t count = std::min(ChatDatabase::batchSize, rowIDs.size() - start);
        body(std::span<const std::int64_t>(rowIDs.data() + start, count));
    }
}

// Gives one bound value per id, in order, to match the output of placeholders() for the same
// batch.
db::Arguments arguments(std::span<const std::int64_t> rowIDs) {
    return db::Arguments(rowIDs.begin(), rowIDs.end());
}

// Positions of the message query's columns.
enum MessageColumn : std::size_t {
    // These positions count from 0 and must follow the select list in queryMessages exactly; a
    // column added to one must be added at the same place in the other, or later fields are
    // decoded from the wrong column.
    rowIDColumn,
    guidColumn,
    textColumn,
    attributedBodyColumn,
    handleIDColumn,
    isFromMeColumn,
    dateColumn,
    serviceColumn,
    dateEditedColumn,
    dateRetractedColumn,
    itemTypeColumn,
    associatedMessageTypeColumn,
    cacheHasAttachmentsColumn,
    // Comes from the joined chat_message_join row, not from the message table, so it names the
    // conversation through which the row was reached.
    chatIDColumn,
};

// Prefers the plain text column. The archived body is tried when that column is NULL or when
// cleaning leaves nothing of it, so a text that cleans away does not hide a usable body.
std::optional<std::string> messageText(const db::Row& row) {
    if (auto text = optionalAt<std::string>(row, textColumn)) {
        if (auto cleaned = cleanedMessageText(*text)) return cleaned;
    }
    if (auto body = optionalAt<db::Blob>(row, attributedBodyColumn)) {
        if (auto decoded = AttributedBody::string(*body)) return cleanedMessageText(*decoded);
    }
    return std::nullopt;
}

// The item type is tested first, so a row with a nonzero item type is a group event even if its
// associated type lies in the reaction range. NULL and a missing column both count as 0.
Message::Kind messageKind(const db::Row& row) {
    if (optionalAt<std::int64_t>(row, itemTypeColumn).value_or(0) != 0) return Message::Kind::groupEvent;
    const auto associated = optionalAt<std::int64_t>(row, associatedMessageTypeColumn);
    // Both ends belong to the range: 2000 and 3999 are reactions, 1999 and 4000 are normal
    // messages.
    if (associated && *associated >= 2000 && *associated <= 3999) return Message::Kind::reaction;
    return Message::Kind::normal;
}

// Reads the current row into a Message without its attachments, which queryMessages adds
// afterwards. The row id, guid and conversation id are required and make the call fail when NULL;
// the other columns fall back to a default or to nothing.
Message decodeMessage(const db::Row& row) {
    Message message;
    message.rowID = row.get<std::int64_t>(rowIDColumn);
    message.guid = row.get<std::string>(guidColumn);
    message.chatID = row.get<std::int64_t>(chatIDColumn);
    message.handleID = optionalAt<std::int64_t>(row, handleIDColumn).value_or(0);
    message.isFromMe = optionalAt<std::int64_t>(row, isFromMeColumn).value_or(0) != 0;
    // A date that cannot be converted becomes distantPast, because this field needs a value; the
    // edit date below keeps the nothing instead.
    message.date = AppleDate::dateFromChatDB(optionalAt<std::int64_t>(row, dateColumn).value_or(0))
                       .value_or(AppleDate::distantPast);
    message.text = messageText(row);
    message.service = optionalAt<std::string>(row, serviceColumn);
    message.editedAt = AppleDate::dateFromChatDB(optionalAt<std::int64_t>(row, dateEditedColumn).value_or(0));
    // The store holds a time here, and just its being above 0 is kept.
    message.isRetracted = optionalAt<std::int64_t>(row, dateRetractedColumn).value_or(0) > 0;
    message.kind = messageKind(row);
    return message;
}

// The position numbers follow the select list in queryAttachments and must change with it. Where
// the store lacks one of the last three columns, the query supplies 0, which reads here as size 0
// or a false flag.
Attachment decodeAttachment(const db::Row& row) {
    // Column 0 is the message's row id.
    Attachment attachment;
    attachment.rowID = row.get<std::int64_t>(1);
    attachment.guid = row.get<std::string>(2);
    attachment.path = optionalAt<std::string>(row, 3);
    attachment.mimeType = optionalAt<std::string>(row, 4);
    attachment.uti = optionalAt<std::string>(row, 5);
    attachment.transferName = optionalAt<std::string>(row, 6);
    attachment.totalBytes = optionalAt<std::int64_t>(row, 7).value_or(0);
    attachment.isSticker = optionalAt<std::int64_t>(row, 8).value_or(0) != 0;
    attachment.isHidden = optionalAt<std::int64_t>(row, 9).value_or(0) != 0;
    return attachment;
}

// An aggregate such as max() over an empty table still returns one row, holding NULL; turning that
// into 0 is what gives maxMessageRowID its result for an empty store.
std::int64_t countOf(db::Connection& connection, std::string_view sql, const db::Arguments& arguments) {
    auto row = connection.fetchOne(sql, arguments);
    return row ? optionalAt<std::int64_t>(*row, 0).value_or(0) : 0;
}

}  // namespace

// Works in two phases: it reads and decodes the message rows, then fetches the attachments of
// those flagged as having some and hands them out by row id. `condition` and `ordering` are
// spliced into the SQL as text, so values belong in `arguments`, in the order of the placeholders.
std::vector<Message> ChatDatabase::queryMessages(db::Connection& connection, std::string_view condition,
                                                 std::string_view ordering, const db::Arguments& arguments,
                                                 std::optional<std::int64_t> limit,
                                                 const ColumnProbe* probe) {
    // Declared outside the branch because `probe` may point to it until the attachment query at
    // the end.
    ColumnProbe ownProbe;
    if (probe == nullptr) {
        ownProbe = probeColumns(connection);
        probe = &ownProbe;
    }
    const auto& columns = probe->at("message");
    // Puts 0 in the place of a column the store lacks. Without date_edited, for example, position
    // 8 still exists and reads 0, so decodeMessage needs no knowledge of the store's columns.
    auto optional = [&](std::string_view column) {
        return columnOrConstant(columns, "m." + std::string(column), column, "0");
    };
    std::string sql =
        "SELECT m.ROWID, m.guid, m.text, m.attributedBody, m.handle_id, m.is_from_me, m.date, "
        "m.service,\n       ";
    // This is an inner join, so a message that belongs to no conversation yields no row.
    // messageCount and existingMessageRowIDs read the message table alone and do include such
    // messages.
    sql += optional("date_edited") + ", " + optional("date_retracted") + ", " + optional("item_type") +
           ",\n       " + optional("associated_message_type") + ", " + optional("cache_has_attachments") +
           ",\n       cmj.chat_id\nFROM message m\nJOIN chat_message_join cmj ON cmj.message_id = "
           "m.ROWID\nWHERE ";
    // The condition forms the entire WHERE clause, so an OR at its top level needs no parentheses.
    // Adding another term here would change that.
    sql += condition;
    sql += "\nORDER BY ";
    sql += ordering;
    sql += "\n";
    // A negative limit would mean no limit to SQLite; it asks for nothing.
    if (limit) sql += "LIMIT " + std::to_string(std::max<std::int64_t>(*limit, 0));

    std::vector<Message> messages;
    std::unordered_set<std::int64_t> taken;
    std::vector<std::int64_t> withAttachments;
    auto cursor = connection.cursor(sql, arguments);
    while (cursor.next()) {
        const auto& row = cursor.row();
        // A message joined to several conversations comes once, through its first row.
        if (!taken.insert(row.get<std::int64_t>(rowIDColumn)).second) continue;
        messages.push_back(decodeMessage(row));
        // Messages whose flag is 0 or NULL skip the attachment lookup. The ids collected are
        // unique, since repeated rows were dropped above.
        if (optionalAt<std::int64_t>(row, cacheHasAttachmentsColumn).value_or(0) != 0) {
            withAttachments.push_back(messages.back().rowID);
        }
    }

    auto attachments = queryAttachments(connection, withAttachments, *probe);
    for (auto& message : messages) {
        if (auto found = attachments.find(message.rowID); found != attachments.end()) {
            // The list can be moved out because a row id occurs once in `messages`.
            message.attachments = std::move(found->second);
        }
    }
    return messages;
}

// Messages without attachment rows get no entry. `messageRowIDs` should hold no duplicates: an id
// repeated in two batches would have its attachments appended twice.
std::unordered_map<std::int64_t, std::vector<Attachment>> ChatDatabase::queryAttachments(
    db::Connection& connection, const std::vector<std::int64_t>& messageRowIDs, const ColumnProbe& probe) {
    std::unordered_map<std::int64_t, std::vector<Attachment>> attachments;
    if (messageRowIDs.empty()) return attachments;
    const auto& columns = probe.at("attachment");
    const std::string select =
        "SELECT maj.message_id, a.ROWID, a.guid, a.filename, a.mime_type, a.uti, a.transfer_name,\n       " +
        columnOrConstant(columns, "a.total_bytes", "total_bytes", "0") + ", " +
        columnOrConstant(columns, "a.is_sticker", "is_sticker", "0") + ", " +
        columnOrConstant(columns, "a.hide_attachment", "hide_attachment", "0") +
        "\nFROM message_attachment_join maj\nJOIN attachment a ON a.ROWID = maj.attachment_id\n"
        "WHERE maj.message_id IN (";
    // The row id order within a message fixes the order of its attachments, so repeated reads of
    // the same state give equal lists.
    forEachBatch(messageRowIDs, [&](std::span<const std::int64_t> batch) {
        auto cursor = connection.cursor(
            select + placeholders(batch.size()) + ")\nORDER BY maj.message_id, a.ROWID", arguments(batch));
        while (cursor.next()) {
            attachments[cursor.row().get<std::int64_t>(0)].push_back(decodeAttachment(cursor.row()));
        }
    });
    return attachments;
}

std::int64_t ChatDatabase::messageCount(std::int64_t atOrAbove) const {
    return read([&](db::Connection& connection) {
        return countOf(connection, "SELECT count(*) FROM message WHERE ROWID >= ?", {atOrAbove});
    });
}

// Counts by the flag in the message table, the same test messagesWithAttachments uses, not by
// attachment rows. The column is named directly, so a store without it makes the statement fail
// instead of counting 0.
std::int64_t ChatDatabase::attachmentMessageCount(std::int64_t atOrAbove) const {
    return read([&](db::Connection& connection) {
        return countOf(connection,
                       "SELECT count(*) FROM message WHERE cache_has_attachments = 1 AND ROWID >= ?",
                       {atOrAbove});
    });
}

std::int64_t ChatDatabase::maxMessageRowID() const {
    return read(
        [](db::Connection& connection) { return countOf(connection, "SELECT max(ROWID) FROM message", {}); });
}

// The bound is exclusive, so passing the smallest row id of one page as `before` continues with
// the next older message and repeats none.
std::vector<Message> ChatDatabase::messagesWithAttachments(std::int64_t before, std::int64_t limit) const {
    return read([&](db::Connection& connection) {
        return queryMessages(connection, "m.cache_has_attachments = 1 AND m.ROWID < ?", "m.ROWID DESC",
                             {before}, limit, nullptr);
    });
}

std::vector<Message> ChatDatabase::messagesBefore(std::optional<std::int64_t> before,
                                                  std::int64_t limit) const {
    return read([&](db::Connection& connection) {
        // Without a bound, the largest integer stands in, so the first page and later ones share
        // one statement.
        return queryMessages(connection, "m.ROWID < ?", "m.ROWID DESC", {before.value_or(int64Max)}, limit,
                             nullptr);
    });
}

// The mirror of messagesBefore: passing the largest row id already seen continues with newer
// messages.
std::vector<Message> ChatDatabase::messagesAfter(std::int64_t after, std::int64_t limit) const {
    return read([&](db::Connection& connection) {
        return queryMessages(connection, "m.ROWID > ?", "m.ROWID ASC", {after}, limit, nullptr);
    });
}

std::vector<Message> ChatDatabase::messagesInChat(std::int64_t chatID, Date from, Date to) const {
    return read([&](db::Connection& connection) {
        // The range is tested against the join row's date, not the message's own date. Filtering
        // on cmj.chat_id also makes the decoded chatID the requested one, even for a message in
        // several conversations. Row ids break ties between equal dates, and a `from` later than
        // `to` selects nothing.
        return queryMessages(connection, "cmj.chat_id = ? AND cmj.message_date BETWEEN ? AND ?",
                             "cmj.message_date ASC, m.ROWID ASC",
                             {chatID, AppleDate::chatDBValue(from), AppleDate::chatDBValue(to)}, std::nullopt,
                             nullptr);
    });
}

std::optional<Message> ChatDatabase::message(std::int64_t rowID) const {
    return read([&](db::Connection& connection) -> std::optional<Message> {
        // One row is enough, since further rows for the same row id could differ just in their
        // conversation.
        auto messages = queryMessages(connection, "m.ROWID = ?", "m.ROWID", {rowID}, 1, nullptr);
        if (messages.empty()) return std::nullopt;
        return std::move(messages.front());
    });
}

// Builds the condition from the columns that exist. With both present it reads "m.date_edited > ?
// OR m.date_retracted > ?" and binds the date twice, once per placeholder. A NULL column does not
// satisfy its comparison, so it selects nothing by itself.
std::vector<Message> ChatDatabase::messagesEditedAfter(Date date) const {
    return read([&](db::Connection& connection) {
        const auto probe = probeColumns(connection);
        const auto& columns = probe.at("message");
        std::string condition;
        db::Arguments bound;
        for (const char* column : {"date_edited", "date_retracted"}) {
            if (!columns.contains(column)) continue;
            if (!condition.empty()) condition += " OR ";
            condition += std::string("m.") + column + " > ?";
            bound.emplace_back(AppleDate::chatDBValue(date));
        }
        // An empty condition would leave WHERE without an expression, which is a syntax error.
        if (condition.empty()) return std::vector<Message>{};
        return queryMessages(connection, condition, "m.ROWID ASC", bound, std::nullopt, &probe);
    });
}

// Splits the conversation at the anchor's (date, row id) pair, which also orders messages that
// share a date. For an anchor (100, 7) among (90, 8), (100, 5) and (100, 9), with before = 1 and
// after = 1, the first query gives 5, the second gives 7 and 9, and the result is 5, 7, 9.
std::vector<Message> ChatDatabase::readThread(db::Connection& connection, const Message& around,
                                              std::int64_t before, std::int64_t after,
                                              const ColumnProbe& probe) {
    // Both queries compare this value, converted back from the message's date, with the dates
    // stored in the join table.
    const std::int64_t date = AppleDate::chatDBValue(around.date);
    const db::Arguments anchor = {around.chatID, date, around.rowID};
    auto earlier =
        queryMessages(connection, "cmj.chat_id = ? AND (cmj.message_date, cmj.message_id) < (?, ?)",
                      "cmj.message_date DESC, cmj.message_id DESC", anchor, before, &probe);
    // One more for the anchor itself, which leads this part when its stored join date equals `date`.
    auto later = queryMessages(connection, "cmj.chat_id = ? AND (cmj.message_date, cmj.message_id) >= (?, ?)",
                               "cmj.message_date ASC, cmj.message_id ASC", anchor,
                               after < int64Max ? after + 1 : after, &probe);
    // Restores ascending order before the later part is appended. The conditions "<" and ">="
    // exclude each other, so a join row cannot fall into both parts.
    std::reverse(earlier.begin(), earlier.end());
    earlier.insert(earlier.end(), std::make_move_iterator(later.begin()),
                   std::make_move_iterator(later.end()));
    return earlier;
}

std::vector<Message> ChatDatabase::thread(const Message& around, std::int64_t before,
                                          std::int64_t after) const {
    return read([&](db::Connection& connection) {
        // One probe serves both queries of readThread, and both run in the same transaction.
        return readThread(connection, around, before, after, probeColumns(connection));
    });
}

// Loads the messages in batches, then runs readThread for each one, so the number of statements
// grows with the number of messages found. The single probe is shared by them all.
std::unordered_map<std::int64_t, ChatDatabase::MessageThread> ChatDatabase::messagesWithThreads(
    const std::vector<std::int64_t>& rowIDs, std::int64_t before, std::int64_t after) const {
    if (rowIDs.empty()) return {};
    return read([&](db::Connection& connection) {
        const auto probe = probeColumns(connection);
        std::unordered_map<std::int64_t, MessageThread> threads;
        forEachBatch(rowIDs, [&](std::span<const std::int64_t> batch) {
            for (auto& message : queryMessages(connection, "m.ROWID IN (" + placeholders(batch.size()) + ")",
                                               "m.ROWID", arguments(batch), std::nullopt, &probe)) {
                // Must run before the message is moved into the result, because it reads the
                // message's conversation, date and row id. That conversation comes from the first
                // join row returned, so a message in several gets the thread of one.
                auto thread = readThread(connection, message, before, after, probe);
                const auto rowID = message.rowID;
                // An id repeated in a later batch replaces its earlier entry.
                threads.insert_or_assign(rowID, MessageThread{std::move(message), std::move(thread)});
            }
        });
        return threads;
    });
}

// Asks the message table without the join, so a message outside every conversation counts as
// existing although messagesWithThreads has no entry for it. Repeated ids collapse in the set.
std::unordered_set<std::int64_t> ChatDatabase::existingMessageRowIDs(
    const std::vector<std::int64_t>& rowIDs) const {
    if (rowIDs.empty()) return {};
    return read([&](db::Connection& connection) {
        std::unordered_set<std::int64_t> existing;
        forEachBatch(rowIDs, [&](std::span<const std::int64_t> batch) {
            auto cursor = connection.cursor(
                "SELECT ROWID FROM message WHERE ROWID IN (" + placeholders(batch.size()) + ")",
                arguments(batch));
            while (cursor.next()) existing.insert(cursor.row().get<std::int64_t>(0));
        });
        return existing;
    });
}

}  // namespace nimbret
