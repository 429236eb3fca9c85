/*
 * Builds a SQLite chat database for tests from one list of tables and columns, then fills it with
 * rows. The constructor walks the list to create the tables, and each add or join helper goes
 * through `insert`, which writes its statement from the columns that exist. Both ask `has`, so a
 * column the schema leaves out disappears from CREATE and INSERT alike, and callers pass the same
 * values whichever columns are there. Row IDs tie the calls together: those returned for handles,
 * chats and messages are what later rows and join rows refer to.
 */
#include "ChatStore.h"

#include <cmath>
#include <stdexcept>

namespace nimbret::testsupport {

namespace {

// `type` is all the SQL that follows the column name, so it carries defaults and constraints too.
// `optional` only feeds `optionalChatColumns()`; whether a column is created depends on the
// schema's omitted names, not on this flag.
struct Column {
    const char* name;
    const char* type;
    bool optional = false;
};

struct Table {
    const char* name;
    std::vector<Column> columns;
    // Appended unchanged after the last column, so a non-empty value has to begin with a comma.
    // The columns it names must stay in the schema, since SQLite rejects a key over a column that
    // the table does not have.
    const char* constraints = "";
};

// The tables and columns the reader names, with a few of the store's other columns around them.
const std::vector<Table>& tables() {
    // Built on first use and then shared by reference, so the constructor and
    // `optionalChatColumns()` work from the same list.
    static const std::vector<Table> all = {
        {"handle",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE"},
          {"id", "TEXT"},
          {"country", "TEXT"},
          {"service", "TEXT"},
          {"uncanonicalized_id", "TEXT"}}},
        {"chat",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"guid", "TEXT UNIQUE NOT NULL"},
          {"style", "INTEGER", true},
          {"state", "INTEGER"},
          {"account_id", "TEXT"},
          {"chat_identifier", "TEXT"},
          {"service_name", "TEXT"},
          {"room_name", "TEXT"},
          {"display_name", "TEXT", true},
          {"group_id", "TEXT"}}},
        {"message",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"guid", "TEXT UNIQUE NOT NULL"},
          {"text", "TEXT"},
          {"replace", "INTEGER DEFAULT 0"},
          {"handle_id", "INTEGER DEFAULT 0"},
          {"subject", "TEXT"},
          {"attributedBody", "BLOB"},
          {"type", "INTEGER DEFAULT 0"},
          {"service", "TEXT"},
          {"account", "TEXT"},
          {"date", "INTEGER"},
          {"date_read", "INTEGER"},
          {"date_delivered", "INTEGER"},
          {"is_from_me", "INTEGER DEFAULT 0"},
          {"is_read", "INTEGER DEFAULT 0"},
          {"cache_has_attachments", "INTEGER DEFAULT 0", true},
          {"item_type", "INTEGER DEFAULT 0", true},
          {"associated_message_guid", "TEXT"},
          {"associated_message_type", "INTEGER DEFAULT 0", true},
          {"date_edited", "INTEGER DEFAULT 0", true},
          {"date_retracted", "INTEGER DEFAULT 0", true},
          {"thread_originator_guid", "TEXT"}}},
        {"attachment",
         {{"ROWID", "INTEGER PRIMARY KEY AUTOINCREMENT"},
          {"guid", "TEXT UNIQUE NOT NULL"},
          {"created_date", "INTEGER DEFAULT 0"},
          {"filename", "TEXT"},
          {"uti", "TEXT"},
          {"mime_type", "TEXT"},
          {"transfer_state", "INTEGER DEFAULT 0"},
          {"is_outgoing", "INTEGER DEFAULT 0"},
          {"transfer_name", "TEXT"},
          {"total_bytes", "INTEGER DEFAULT 0", true},
          {"is_sticker", "INTEGER DEFAULT 0", true},
          {"hide_attachment", "INTEGER DEFAULT 0", true}}},
        {"chat_handle_join", {{"chat_id", "INTEGER"}, {"handle_id", "INTEGER"}}},
        {"chat_message_join",
         {{"chat_id", "INTEGER"}, {"message_id", "INTEGER"}, {"message_date", "INTEGER DEFAULT 0"}},
         ", PRIMARY KEY (chat_id, message_id)"},
        {"message_attachment_join",
         {{"message_id", "INTEGER"}, {"attachment_id", "INTEGER"}},
         ", UNIQUE (message_id, attachment_id)"},
    };
    return all;
}

}  // namespace

const std::set<std::string>& optionalChatColumns() {
    // Joins the names with a dot, the form `omittedColumns` takes, so a test can omit one by
    // inserting it there unchanged. The flags above give ten names, "chat.style" and
    // "message.date_edited" among them.
    static const std::set<std::string> names = [] {
        std::set<std::string> found;
        for (const auto& table : tables()) {
            for (const auto& column : table.columns) {
                if (column.optional) found.insert(std::string(table.name) + "." + column.name);
            }
        }
        return found;
    }();
    return names;
}

// Creates the tables without IF NOT EXISTS, so the path must not lead to a database that already
// has them.
ChatStore::ChatStore(std::filesystem::path path, ChatStoreSchema schema)
    : path_(std::move(path)), schema_(std::move(schema)) {
    db::DatabaseConfiguration configuration;
    configuration.foreignKeysEnabled = false;  // the store keeps rows whose handles are gone
    connection_ =
        std::make_unique<db::Connection>(path_.string(), db::Connection::Mode::readWrite, configuration);
    // SQLite records this mode in the database file, so connections opened later by other code use
    // the log as well. It cannot be switched inside a transaction, which is why it comes before
    // other work.
    if (schema_.writeAheadLog) connection_->execute("PRAGMA journal_mode = WAL");
    for (const auto& table : tables()) {
        if (schema_.omittedTables.contains(table.name)) continue;
        std::string sql = std::string("CREATE TABLE ") + table.name + " (";
        bool first = true;
        for (const auto& column : table.columns) {
            if (!has(table.name, column.name)) continue;
            // The comma goes before each column but the first one kept, so an omitted column
            // leaves no stray separator: without "chat.style", `guid` is followed directly by
            // `state`.
            if (!first) sql += ", ";
            first = false;
            sql += std::string(column.name) + " " + column.type;
        }
        sql += std::string(table.constraints) + ")";
        connection_->execute(sql);
    }
}

// An omitted table lacks all its columns, even those not listed one by one. Names are compared
// exactly, case included.
bool ChatStore::has(const std::string& table, const std::string& column) const {
    return !schema_.omittedTables.contains(table) && !schema_.omittedColumns.contains(table + "." + column);
}

// Inserts one row and returns its row ID. Table and column names become part of the SQL text, so
// they must come from code, while the values are bound. At least one given column has to exist in
// the store, otherwise the column list is empty and the statement is not valid SQL.
std::int64_t ChatStore::insert(const std::string& table,
                               const std::vector<std::pair<std::string, db::DatabaseValue>>& values) {
    std::string names;
    std::string marks;
    db::Arguments arguments;
    // Names, marks and arguments grow together, and a skipped column adds to none of them, so each
    // mark keeps its own value. With "chat.style" omitted, `addChat` yields four names, four marks
    // and four arguments instead of five.
    for (const auto& [column, value] : values) {
        if (!has(table, column)) continue;
        if (!names.empty()) {
            names += ", ";
            marks += ", ";
        }
        names += column;
        marks += "?";
        arguments.push_back(value);
    }
    connection_->execute("INSERT INTO " + table + " (" + names + ") VALUES (" + marks + ")", arguments);
    return connection_->lastInsertedRowID();
}

std::int64_t ChatStore::addHandle(std::optional<std::string> address, std::optional<std::string> service) {
    return insert("handle", {{"id", address}, {"service", service}});
}

std::int64_t ChatStore::addChat(std::string guid, std::optional<std::string> identifier,
                                std::optional<std::string> service, std::optional<std::int64_t> style,
                                std::optional<std::string> displayName) {
    return insert("chat", {{"guid", guid},
                           {"chat_identifier", identifier},
                           {"service_name", service},
                           {"style", style},
                           {"display_name", displayName}});
}

// This join table has no key, so the same pair can be added more than once.
void ChatStore::joinHandle(std::int64_t chatID, std::int64_t handleID) {
    insert("chat_handle_join", {{"chat_id", chatID}, {"handle_id", handleID}});
}

// The message goes in first because its new row ID is needed for the joins. `guid` is unique in
// the table, so a second message with the same one is refused by SQLite.
std::int64_t ChatStore::addMessage(const MessageRow& m) {
    std::optional<db::Blob> body;
    // An absent body stays absent, while an empty one becomes an empty blob, so a test can tell
    // the two apart.
    if (m.attributedBody) body = db::Blob(m.attributedBody->begin(), m.attributedBody->end());
    const std::int64_t rowID = insert("message", {{"guid", m.guid},
                                                  {"text", m.text},
                                                  {"attributedBody", body},
                                                  {"handle_id", m.handleID},
                                                  {"is_from_me", m.isFromMe},
                                                  {"date", m.date},
                                                  {"service", m.service},
                                                  {"date_edited", m.dateEdited},
                                                  {"date_retracted", m.dateRetracted},
                                                  {"item_type", m.itemType},
                                                  {"associated_message_type", m.associatedMessageType},
                                                  {"cache_has_attachments", m.cacheHasAttachments}});
    // One join row for each listed chat. Listing a chat twice breaks the table's primary key. The
    // join's date falls back in steps: with no `joinDate` and a `date` of 5 it is 5, and with
    // neither it is 0.
    for (auto chat : m.chats) {
        insert("chat_message_join", {{"chat_id", chat},
                                     {"message_id", rowID},
                                     {"message_date", m.joinDate.value_or(m.date.value_or(0))}});
    }
    return rowID;
}

std::int64_t ChatStore::addAttachment(std::int64_t messageID, const AttachmentRow& a) {
    const std::int64_t rowID = insert("attachment", {{"guid", a.guid},
                                                     {"filename", a.filename},
                                                     {"mime_type", a.mimeType},
                                                     {"uti", a.uti},
                                                     {"transfer_name", a.transferName},
                                                     {"total_bytes", a.totalBytes},
                                                     {"is_sticker", a.isSticker},
                                                     {"hide_attachment", a.hideAttachment}});
    // Written second, since it needs the attachment's new row ID. The message is not looked up, so
    // `messageID` may name a row that does not exist.
    insert("message_attachment_join", {{"message_id", messageID}, {"attachment_id", rowID}});
    return rowID;
}

// Rounds to the nearest second, halves away from zero: 1.5 gives 2 and -1.5 gives -2.
std::int64_t storedSeconds(Date date) {
    return static_cast<std::int64_t>(std::llround(date.timeIntervalSinceReferenceDate()));
}

// The product is a double, which cannot hold each nanosecond for present-day dates: near
// 600,000,000 seconds neighbouring values lie 128 nanoseconds apart. Compare times that took the
// same path, not hand-computed digits.
std::int64_t storedNanoseconds(Date date) {
    return static_cast<std::int64_t>(std::llround(date.timeIntervalSinceReferenceDate() * 1e9));
}

}  // namespace nimbret::testsupport
