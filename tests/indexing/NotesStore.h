#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/database/Connection.h"
#include "platform/foundation/URL.h"

namespace nimbret::testsupport {

// The columns of the Notes store's note table that readers probe for; a store has any subset of them.
inline const std::set<std::string>& allNoteColumns() {
    static const std::set<std::string> columns{
        "ZTITLE1",        "ZTITLE",        "ZMODIFICATIONDATE1",   "ZMODIFICATIONDATE", "ZCREATIONDATE3",
        "ZCREATIONDATE1", "ZCREATIONDATE", "ZISPASSWORDPROTECTED", "ZMARKEDFORDELETION"};
    return columns;
}

// One note row and its body row. Values are stored as given (a column the store lacks is not written); a
// title, date or flag goes to the first of its columns that the store has.
struct NoteRow {
    db::DatabaseValue identifier{};
    db::DatabaseValue title{};
    db::DatabaseValue created{};
    db::DatabaseValue modified{};
    db::DatabaseValue passwordProtected{};
    db::DatabaseValue markedForDeletion{};
    db::DatabaseValue data{};  // ZICNOTEDATA.ZDATA; no body row when it is NULL and `withoutBody` is set
    bool withoutBody = false;
};

// Writes a Notes store of the foreign schema (tables ZICCLOUDSYNCINGOBJECT and ZICNOTEDATA) at a path, with
// the optional note columns `columns`, through its own connection, which `close()` ends.
class NotesStore {
  public:
    explicit NotesStore(std::filesystem::path path, std::set<std::string> columns = allNoteColumns());

    URL url() const { return URL::fileURL(path_.string()); }
    const std::filesystem::path& path() const { return path_; }
    void add(const NoteRow& row);
    db::Connection& connection() { return *connection_; }
    void close() { connection_.reset(); }

  private:
    std::filesystem::path path_;
    std::set<std::string> columns_;
    std::unique_ptr<db::Connection> connection_;
};

}  // namespace nimbret::testsupport
