/*
 * Opens the chat database read-only and turns its handle and chat tables into values, with the
 * connection settings and column probing that the message queries also rely on. Each public read
 * goes through read(), which takes its settings from configuration(), and the static helpers work
 * on the connection it hands them, so several helpers can share one transaction. Columns that a
 * store may lack are looked up by probeColumns and replaced by constants in the SQL, which keeps
 * the column positions the same for every store.
 */
#include "messages/ChatDatabase.h"

#include <filesystem>

#include "messages/ChatRows.h"
#include "messages/RealHome.h"
#include "platform/files/FileSystem.h"

namespace nimbret {

using chatrows::columnOrConstant;
using chatrows::optionalAt;

URL ChatDatabase::defaultURL() {
    std::string path = RealHome::path();
    // A home of "/Users/me" gets its separator here and ends as
    // "/Users/me/Library/Messages/chat.db"; an empty path becomes "/".
    if (path.empty() || path.back() != '/') path.push_back('/');
    return URL::fileURL(path + "Library/Messages/chat.db");
}

db::DatabaseConfiguration ChatDatabase::configuration() const {
    db::DatabaseConfiguration configuration;
    configuration.label = "chat.db";
    configuration.readOnly = true;
    configuration.foreignKeysEnabled = false;
    configuration.busyTimeout = busyTimeout_;
    // read() builds a new queue for one body, so a second reader would have no work.
    configuration.maximumReaderCount = 1;
    // Beside the read-only opening: refuses every write, also to temporary tables, which a read-only
    // connection could still create.
    configuration.prepareDatabase = [](db::Connection& connection) {
        connection.execute("PRAGMA query_only = 1");
    };
    return configuration;
}

// The inner handler covers a store that exists but fails to open or answer; the outer one covers
// failures while looking at the path, and together they keep exceptions from reaching the noexcept
// boundary.
std::optional<ChatDatabase::Failure> ChatDatabase::checkAccess() const noexcept {
    try {
        const auto& disk = files::system();
        const std::string path = url_.path();
        if (disk.status(path).exists()) {
            try {
                // Existence alone proves little: running a statement also shows whether the file
                // is a database, is unlocked and has the table.
                read([](db::Connection& connection) {
                    return connection.fetchOne("SELECT count(*) FROM handle")->get<std::int64_t>(0);
                });
                return std::nullopt;
            } catch (...) {
                return Failure::notReadable;
            }
        }
        return disk.isReadable(std::filesystem::path(path).parent_path()) ? Failure::missing
                                                                          : Failure::notReadable;
    } catch (...) {
        return Failure::notReadable;
    }
}

ChatDatabase::ColumnProbe ChatDatabase::probeColumns(db::Connection& connection) {
    ColumnProbe probe;
    for (const char* table : {"message", "attachment", "chat"}) {
        // A missing table gives no columns, not an error, through table_info; selecting from it fails with
        // SQLite's own missing-table error.
        connection.execute(std::string("SELECT 1 FROM ") + table + " LIMIT 0");
        // The entry is created before its rows are read, so the result has all three keys and
        // callers can use at() on them.
        auto& columns = probe[table];
        for (const auto& row :
             connection.fetchAll(std::string("SELECT name FROM pragma_table_info('") + table + "')")) {
            columns.insert(row.get<std::string>(0));
        }
    }
    return probe;
}

// Takes an open connection so that chats() can read handles in the same transaction as its joins.
// A NULL id becomes an empty string, while a NULL service stays nothing.
std::unordered_map<std::int64_t, Handle> ChatDatabase::readHandles(db::Connection& connection) {
    std::unordered_map<std::int64_t, Handle> handles;
    auto cursor = connection.cursor("SELECT ROWID, id, service FROM handle");
    while (cursor.next()) {
        const auto& row = cursor.row();
        Handle handle{row.get<std::int64_t>(0), optionalAt<std::string>(row, 1).value_or(""),
                      optionalAt<std::string>(row, 2)};
        handles.insert_or_assign(handle.rowID, std::move(handle));
    }
    return handles;
}

std::unordered_map<std::int64_t, Handle> ChatDatabase::handles() const {
    return read([](db::Connection& connection) { return readHandles(connection); });
}

// Groups the join rows by conversation in memory first, then attaches each group while reading the
// chat rows, which avoids one participant query per conversation.
std::vector<Chat> ChatDatabase::chats() const {
    return read([](db::Connection& connection) {
        const auto handles = readHandles(connection);
        std::unordered_map<std::int64_t, std::vector<Handle>> participants;
        auto joins = connection.cursor("SELECT chat_id, handle_id FROM chat_handle_join");
        while (joins.next()) {
            const auto chatID = joins.row().get<std::int64_t>(0);
            const auto handle = handles.find(joins.row().get<std::int64_t>(1));
            if (handle == handles.end()) continue;
            participants[chatID].push_back(handle->second);
        }

        const auto probe = probeColumns(connection);
        const auto& columns = probe.at("chat");
        // A missing column is replaced by a constant in the same place, so positions 3 and 5 below
        // stay valid. The "45" repeats Chat::defaultStyle as SQL text; the two must change
        // together.
        const std::string sql = "SELECT ROWID, guid, chat_identifier, " +
                                columnOrConstant(columns, "display_name", "display_name", "NULL") +
                                ",\n       service_name, " +
                                columnOrConstant(columns, "style", "style", "45") + "\nFROM chat";
        std::vector<Chat> chats;
        auto cursor = connection.cursor(sql);
        while (cursor.next()) {
            const auto& row = cursor.row();
            Chat chat;
            chat.rowID = row.get<std::int64_t>(0);
            chat.guid = row.get<std::string>(1);
            chat.identifier = optionalAt<std::string>(row, 2).value_or("");
            chat.displayName = optionalAt<std::string>(row, 3);
            if (chat.displayName && chat.displayName->empty()) chat.displayName.reset();
            chat.service = optionalAt<std::string>(row, 4);
            chat.style = optionalAt<std::int64_t>(row, 5).value_or(Chat::defaultStyle);
            // A conversation without usable join rows keeps its empty participant list and is
            // still returned.
            if (auto found = participants.find(chat.rowID); found != participants.end()) {
                chat.participants = found->second;
            }
            chats.push_back(std::move(chat));
        }
        return chats;
    });
}

}  // namespace nimbret
