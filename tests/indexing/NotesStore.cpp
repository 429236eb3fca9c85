/*
 * Builds a small SQLite notes database for tests. The constructor creates the note and body
 * tables, and each `add` inserts a note and, unless told otherwise, a body that points back to it.
 * The chosen column set is kept, so inserts name only columns that exist. Rows must be added
 * before `close`, which drops the connection.
 */
#include "indexing/NotesStore.h"

namespace nimbret::testsupport {

NotesStore::NotesStore(std::filesystem::path path, std::set<std::string> columns)
    : path_(std::move(path)), columns_(std::move(columns)) {
    db::DatabaseConfiguration configuration;
    configuration.foreignKeysEnabled = false;
    connection_ =
        std::make_unique<db::Connection>(path_.string(), db::Connection::Mode::readWrite, configuration);
    // Other columns of the foreign table, which the reader never touches.
    std::string table =
        "CREATE TABLE ZICCLOUDSYNCINGOBJECT (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, ZIDENTIFIER";
    // The columns get no declared type, so SQLite converts nothing and a test can store a blob
    // title or a text date as it is.
    for (const std::string& column : columns_) table += ", " + column;
    table += ", ZSNIPPET VARCHAR)";
    connection_->execute(table);
    connection_->execute("CREATE TABLE ZICNOTEDATA (Z_PK INTEGER PRIMARY KEY, ZNOTE INTEGER, ZDATA BLOB)");
}

void NotesStore::add(const NoteRow& row) {
    std::string names = "ZIDENTIFIER";
    std::string marks = "?";
    db::Arguments arguments{row.identifier};
    // Extends names, marks and arguments together, so their positions stay aligned. Without
    // `ZTITLE1` a title goes to `ZTITLE`; with neither, it is dropped.
    const auto put = [&](const db::DatabaseValue& value, std::initializer_list<const char*> candidates) {
        for (const char* column : candidates) {
            if (!columns_.contains(column)) continue;
            names += std::string(", ") + column;
            marks += ", ?";
            arguments.push_back(value);
            return;
        }
    };
    put(row.title, {"ZTITLE1", "ZTITLE"});
    put(row.modified, {"ZMODIFICATIONDATE1", "ZMODIFICATIONDATE"});
    put(row.created, {"ZCREATIONDATE3", "ZCREATIONDATE1", "ZCREATIONDATE"});
    put(row.passwordProtected, {"ZISPASSWORDPROTECTED"});
    put(row.markedForDeletion, {"ZMARKEDFORDELETION"});
    connection_->execute("INSERT INTO ZICCLOUDSYNCINGOBJECT (" + names + ") VALUES (" + marks + ")",
                         arguments);
    // Read before the second insert, which would replace it with the body's own row ID.
    const std::int64_t note = connection_->lastInsertedRowID();
    if (row.withoutBody) return;
    connection_->execute("INSERT INTO ZICNOTEDATA (ZNOTE, ZDATA) VALUES (?, ?)", {note, row.data});
}

}  // namespace nimbret::testsupport
