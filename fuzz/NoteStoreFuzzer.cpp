// The Notes store at the SQL level: a store of the foreign schema as the test support writes it (with any
// of the optional note columns, and maybe one more column or a whole table dropped) holding rows of any
// storage class, bodies that point at no note or several at one, read by NotesReader::read. The read throws
// nothing but the database's error, and only when the store lacks a table or column the query names; its
// notes are exactly the readable rows of the join (those whose flags are NULL or 0; a flag of another
// storage class may go either way), each decoded by the reader's rules, in the same order at every read.
//
// The input is a header of 3 bytes followed by rows (fuzz/support/StoreRows.h), whose bodies are gzip'd
// note messages around their text:
//   0-1  the optional note columns left out: bit i (little-endian) for the i-th of allNoteColumns()
//   2    what is dropped after the store is made: 0 for nothing, else (byte - 1) modulo the list of every
//        table followed by its columns, a table dropped whole (a column that SQLite cannot drop, such as
//        the key, stays)

#include <algorithm>
#include <array>
#include <filesystem>
#include <variant>

#include "NimbretCore/indexing/NotesReader.h"
#include "fuzz/support/InputFile.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "fuzz/support/StoreRows.h"
#include "platform/database/DatabaseError.h"
#include "platform/text/UTF8.h"
#include "tests/indexing/NoteBodies.h"
#include "tests/indexing/NotesStore.h"

namespace nimbret::fuzz {

namespace {

namespace fs = std::filesystem;
using Note = NotesReader::Note;
using testsupport::NoteRow;
using testsupport::NotesStore;

constexpr const char* noteTable = "ZICCLOUDSYNCINGOBJECT";
constexpr const char* dataTable = "ZICNOTEDATA";

struct Header {
    std::set<std::string> columns;
    std::uint8_t drop = 0;
};

Header readHeader(InputBytes& input) {
    Header header;
    const auto omitted = static_cast<std::uint16_t>(input.littleEndian(2));
    std::size_t bit = 0;
    for (const std::string& column : testsupport::allNoteColumns()) {
        if ((omitted & (1u << bit++)) == 0) header.columns.insert(column);
    }
    header.drop = input.byte();
    return header;
}

// Drops the table or column that `drop` names, when SQLite lets it.
void dropOne(db::Connection& connection, std::uint8_t drop) {
    if (drop == 0) return;
    std::vector<std::string> statements;
    for (const StoreTable& table : storeTables(connection)) {
        statements.push_back("DROP TABLE \"" + table.name + "\"");
        for (const std::string& column : table.columns)
            statements.push_back("ALTER TABLE \"" + table.name + "\" DROP COLUMN \"" + column + "\"");
    }
    try {
        connection.execute(statements[(drop - 1u) % statements.size()]);
    } catch (const db::DatabaseError&) {
        // A key or a column that a constraint names stays.
    }
}

db::Blob bodyOf(std::string_view text) {
    return testsupport::gzipMember(testsupport::noteMessage(text));
}

bool isValidUTF8(std::string_view text) {
    return utf8::repaired(text) == text;
}

// The reader's decoding of a text, a body and a date, taken as the reader promises them.
std::optional<std::string> textOf(const db::DatabaseValue& value) {
    if (const auto* text = std::get_if<std::string>(&value.storage())) return *text;
    if (const auto* blob = std::get_if<db::Blob>(&value.storage())) {
        std::string text(blob->begin(), blob->end());
        if (isValidUTF8(text)) return text;
    }
    return std::nullopt;
}

std::optional<db::Blob> bytesOf(const db::DatabaseValue& value) {
    if (const auto* blob = std::get_if<db::Blob>(&value.storage())) return *blob;
    if (const auto* text = std::get_if<std::string>(&value.storage()))
        return db::Blob(text->begin(), text->end());
    return std::nullopt;
}

Date dateOf(const db::DatabaseValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value.storage()))
        return Date::sinceReferenceDate(static_cast<double>(*integer));
    if (const auto* real = std::get_if<double>(&value.storage())) return Date::sinceReferenceDate(*real);
    return Date::sinceReferenceDate(0);
}

// The notes the join of the store gives: `certain` those the read must return, `possible` those it may
// return besides (rows whose flag is neither NULL nor an integer).
struct Expected {
    std::vector<Note> certain;
    std::vector<Note> possible;
};

template <std::size_t N>
std::optional<std::string> firstPresent(const StoredTable& table, const std::array<const char*, N>& names) {
    for (const char* name : names) {
        if (table.hasColumn(name)) return std::string(name);
    }
    return std::nullopt;
}

Expected expectedNotes(const StoredTable& notes, const StoredTable& bodies) {
    Expected expected;
    const auto title = firstPresent(notes, std::array{"ZTITLE1", "ZTITLE"});
    if (!title) return expected;
    const auto modified = firstPresent(notes, std::array{"ZMODIFICATIONDATE1", "ZMODIFICATIONDATE"});
    const auto created = firstPresent(notes, std::array{"ZCREATIONDATE3", "ZCREATIONDATE1", "ZCREATIONDATE"});
    const auto valueOf = [](const db::Row& row, const std::optional<std::string>& column) {
        const db::DatabaseValue* value = column ? columnValue(row, *column) : nullptr;
        return value ? *value : db::DatabaseValue();
    };
    for (const db::Row& body : bodies.rows) {
        const db::DatabaseValue ownerValue = valueOf(body, "ZNOTE");
        const auto* owner = std::get_if<std::int64_t>(&ownerValue.storage());
        const db::DatabaseValue data = valueOf(body, "ZDATA");
        if (owner == nullptr || data.isNull()) continue;
        for (const db::Row& note : notes.rows) {
            if (note.get<std::int64_t>(0) != *owner || valueOf(note, title).isNull()) continue;
            bool certain = true;
            bool excluded = false;
            for (const char* flag : {"ZISPASSWORDPROTECTED", "ZMARKEDFORDELETION"}) {
                if (!notes.hasColumn(flag)) continue;
                const db::DatabaseValue value = valueOf(note, flag);
                if (value.isNull()) continue;
                if (const auto* integer = std::get_if<std::int64_t>(&value.storage())) {
                    excluded = excluded || *integer != 0;
                } else {
                    certain = false;
                }
            }
            const auto identifier = textOf(valueOf(note, "ZIDENTIFIER"));
            const auto bytes = bytesOf(data);
            if (excluded || !identifier || !bytes) continue;
            auto text = NotesReader::noteText(*bytes);
            if (!text) continue;
            (certain ? expected.certain : expected.possible)
                .push_back({.identifier = *identifier,
                            .title = textOf(valueOf(note, title)).value_or("Untitled"),
                            .text = std::move(*text),
                            .created = dateOf(valueOf(note, created)),
                            .modified = dateOf(valueOf(note, modified))});
        }
    }
    return expected;
}

// Removes one note equal to `note` from `notes`; false when there is none.
bool takeOne(std::vector<Note>& notes, const Note& note) {
    const auto found = std::find(notes.begin(), notes.end(), note);
    if (found == notes.end()) return false;
    notes.erase(found);
    return true;
}

void check(const fs::path& path) {
    const auto tables = storedTables(path);
    std::optional<std::vector<Note>> notes;
    try {
        notes = NotesReader::read(URL::fileURL(path.string()));
    } catch (const db::DatabaseError&) {
    }

    const auto noteRows = tables.find(noteTable);
    if (noteRows == tables.end()) {
        NIMBRET_PROMISE(!notes);  // no note table: the read fails
        return;
    }
    const StoredTable& notesTable = noteRows->second;
    if (!notesTable.hasColumn("ZTITLE1") && !notesTable.hasColumn("ZTITLE")) {
        NIMBRET_PROMISE(notes && notes->empty());  // no title column: nothing, and no query
        return;
    }
    const auto bodyRows = tables.find(dataTable);
    const bool queryable = notesTable.hasColumn("ZIDENTIFIER") && notesTable.hasColumn("Z_PK") &&
                           bodyRows != tables.end() && bodyRows->second.hasColumn("ZNOTE") &&
                           bodyRows->second.hasColumn("ZDATA");
    NIMBRET_PROMISE(notes.has_value() == queryable);
    if (!notes) return;

    for (const Note& note : *notes) {
        NIMBRET_PROMISE(isValidUTF8(note.text));
        NIMBRET_PROMISE(note.text.find("\xEF\xBF\xBC") == std::string::npos);
    }
    Expected expected = expectedNotes(notesTable, bodyRows->second);
    std::vector<Note> unmatched = *notes;
    for (const Note& note : expected.certain) NIMBRET_PROMISE(takeOne(unmatched, note));
    for (const Note& note : unmatched) NIMBRET_PROMISE(takeOne(expected.possible, note));
    NIMBRET_PROMISE(NotesReader::read(URL::fileURL(path.string())) == *notes);
}

// The input of a seed: the header for the optional columns `columns` (nothing dropped), then the rows that
// `fill` writes through the test support's writer into a store of those columns.
std::string seedInput(const std::set<std::string>& columns, const std::function<void(NotesStore&)>& fill) {
    std::uint16_t omitted = 0;
    std::size_t bit = 0;
    for (const std::string& column : testsupport::allNoteColumns()) {
        if (!columns.contains(column)) omitted |= static_cast<std::uint16_t>(1u << bit);
        ++bit;
    }
    std::string bytes = {static_cast<char>(omitted & 0xFF), static_cast<char>(omitted >> 8), 0};
    return bytes + seedRows([&](const fs::path& path) { return NotesStore(path, columns); }, fill);
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    using testsupport::gzipMember;
    using testsupport::noteMessage;
    const auto& all = testsupport::allNoteColumns();
    // Rows of every kind the reader tells apart: bodies gzip'd and bare, titles missing or unreadable,
    // flags set, no body, identifiers and dates of other storage classes.
    const std::vector<NoteRow> rows = {
        {.identifier = "n1",
         .title = "Recipes",
         .created = 100.25,
         .modified = std::int64_t{200},
         .data = gzipMember(noteMessage("flour\n\nsugar \xEF\xBF\xBC butter"))},
        {.identifier = "n2", .title = "Plain", .data = noteMessage("a bare message")},
        {.identifier = testsupport::Bytes{'n', '3'}, .title = testsupport::Bytes{0xC3}, .data = bodyOf("")},
        {.identifier = "n4", .title = nullptr, .data = bodyOf("no title")},
        {.identifier = "n5", .title = "Secret", .passwordProtected = 1, .data = bodyOf("hidden")},
        {.identifier = "n6", .title = "Trash", .markedForDeletion = std::int64_t{1}, .data = bodyOf("bin")},
        {.identifier = "n7", .title = "Nothing", .withoutBody = true},
        {.identifier = 7.5, .title = "Number", .data = bodyOf("a real identifier")},
        {.identifier = "n8", .title = "Dated", .modified = "today", .data = bodyOf("a text date")},
        {.identifier = "n9", .title = "Text body", .data = std::string("\x12\x05\x1A\x03\x12\x01z", 7)},
    };
    seeds.add("notes", seedInput(all, [&](NotesStore& store) {
                  for (const NoteRow& row : rows) store.add(row);
              }));
    seeds.add(
        "older-columns", seedInput({"ZTITLE", "ZMODIFICATIONDATE", "ZCREATIONDATE"}, [](NotesStore& store) {
            store.add(
                {.identifier = "G",
                 .title = "Old",
                 .created = 1.0,
                 .modified = 2.0,
                 .data = gzipMember(noteMessage("from an older store"),
                                    {.extra = {1, 2}, .name = "n", .comment = "c", .headerCRC = true})});
            // A second body of one note, and a body of no note.
            store.connection().execute("INSERT INTO ZICNOTEDATA (ZNOTE, ZDATA) VALUES (1, ?), (99, ?)",
                                       {gzipMember(noteMessage("again")), gzipMember(noteMessage("orphan"))});
        }));
    seeds.add("flags",
              seedInput({"ZTITLE1", "ZISPASSWORDPROTECTED", "ZMARKEDFORDELETION"}, [](NotesStore& store) {
                  store.add({.identifier = "H",
                             .title = "zero",
                             .passwordProtected = 0,
                             .markedForDeletion = 0.0,
                             .data = gzipMember(noteMessage("flags of zero"))});
                  store.add({.identifier = "I",
                             .title = "text flag",
                             .passwordProtected = "no",
                             .data = gzipMember(noteMessage("flag as text"))});
              }));
    seeds.add(
        "untitled-store", seedInput({"ZCREATIONDATE"}, [](NotesStore& store) {
            store.add(
                {.identifier = "J", .created = 3.0, .data = gzipMember(noteMessage("no title column"))});
        }));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    using namespace nimbret::fuzz;
    InputBytes input({data, size});
    const Header header = readHeader(input);
    const std::filesystem::path path = inputFolder() / "NoteStore.sqlite";
    removeStore(path);
    {
        NotesStore store(path, header.columns);
        insertRows(store.connection(), input, bodyOf);
        dropOne(store.connection(), header.drop);
        store.close();
    }
    checkReads([&] { check(path); });
    return 0;
}
