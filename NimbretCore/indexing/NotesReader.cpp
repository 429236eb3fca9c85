/*
 * Turns the rows of a notes database into plain-text notes. A read opens one read-only connection,
 * checks which columns the table has, builds a join from those and decodes the result row by row;
 * a row that cannot be decoded is left out, while a database error reaches the caller. Each body
 * goes through gunzip, three nested findField lookups, a UTF-8 check and the removal of
 * placeholder characters. The parsing helpers keep no state and answer malformed input with an
 * empty optional, so a damaged body costs one note and not the whole read.
 */
#include "NimbretCore/indexing/NotesReader.h"

#include <algorithm>
#include <array>
#include <exception>
#include <limits>
#include <string_view>
#include <variant>

#include "platform/compression/RawInflate.h"
#include "platform/database/DatabaseError.h"
#include "platform/database/DatabaseQueue.h"
#include "platform/files/FileSystem.h"
#include "platform/files/Paths.h"
#include "platform/text/UTF8.h"

namespace nimbret {

namespace {

using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view notesTable = "ZICCLOUDSYNCINGOBJECT";

// A base-128 varint of at most 10 bytes at `position`, which moves past it; nothing when it is cut off by
// the end or its tenth byte still continues.
std::optional<std::uint64_t> readVarint(Bytes bytes, std::size_t& position) {
    std::uint64_t value = 0;
    for (int index = 0; index < 10; ++index) {
        if (position >= bytes.size()) return std::nullopt;
        const std::uint8_t byte = bytes[position++];
        // Each byte carries seven bits, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300. The
        // tenth byte is shifted by 63, so only its lowest bit survives and the rest fall off
        // without an error.
        value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * index);
        if ((byte & 0x80) == 0) return value;
    }
    return std::nullopt;
}

bool isValidUTF8(std::string_view text) {
    std::size_t position = 0;
    while (position < text.size()) {
        const utf8::Scalar scalar = utf8::decode(text, position);
        if (!scalar.valid) return false;
        position += scalar.length;
    }
    return true;
}

// The first candidate present among `columns`, or nothing.
template <std::size_t N>
std::optional<std::string> firstPresent(const std::vector<std::string>& columns,
                                        const std::array<const char*, N>& candidates) {
    // The order of the candidates decides, not the order of the table's columns, so callers list
    // the preferred name first.
    for (const char* candidate : candidates) {
        if (std::find(columns.begin(), columns.end(), candidate) != columns.end())
            return std::string(candidate);
    }
    return std::nullopt;
}

// A value that decodes to nothing (NULL, or a storage class the column cannot be read as) counts as NULL.
std::optional<std::string> textValue(const db::DatabaseValue& value) {
    if (const auto* text = std::get_if<std::string>(&value.storage())) return *text;
    if (const auto* blob = std::get_if<db::Blob>(&value.storage())) {
        std::string text(blob->begin(), blob->end());
        if (isValidUTF8(text)) return text;
    }
    return std::nullopt;
}

// Text is accepted as its raw bytes because a column's declared type does not bind what SQLite
// stores in a row. Numbers and NULL give nothing.
std::optional<db::Blob> bytesValue(const db::DatabaseValue& value) {
    if (const auto* blob = std::get_if<db::Blob>(&value.storage())) return *blob;
    if (const auto* text = std::get_if<std::string>(&value.storage()))
        return db::Blob(text->begin(), text->end());
    return std::nullopt;
}

// Reads both integers and reals as seconds from the reference date. Anything else, including the
// NULL selected for a missing column, becomes the reference date itself, so a note is not lost for
// want of a date.
Date dateValue(const db::DatabaseValue& value) {
    if (const auto* integer = std::get_if<std::int64_t>(&value.storage())) {
        return Date::sinceReferenceDate(static_cast<double>(*integer));
    }
    if (const auto* real = std::get_if<double>(&value.storage())) return Date::sinceReferenceDate(*real);
    return Date::sinceReferenceDate(0);
}

// The identifier and a readable body are required; the title and dates have fallbacks. The names
// looked up here are the aliases that the statement in readNotes gives its columns, so the two
// must change together.
std::optional<NotesReader::Note> decode(const db::Row& row) {
    const auto identifier = textValue(row.value("identifier"));
    if (!identifier) return std::nullopt;
    const auto data = bytesValue(row.value("data"));
    if (!data) return std::nullopt;
    auto text = NotesReader::noteText(*data);
    if (!text) return std::nullopt;
    return NotesReader::Note{
        .identifier = *identifier,
        .title = textValue(row.value("title")).value_or("Untitled"),
        .text = std::move(*text),
        .created = dateValue(row.value("created")),
        .modified = dateValue(row.value("modified")),
    };
}

std::vector<NotesReader::Note> readNotes(db::Connection& connection) {
    std::vector<std::string> columns;
    for (const db::Row& row : connection.fetchAll("PRAGMA table_info(ZICCLOUDSYNCINGOBJECT)")) {
        columns.push_back(row.get<std::string>("name"));
    }
    // The table-information query lists nothing for a missing table; reading the table reports it missing
    // with the database layer's own error.
    if (columns.empty()) connection.prepare("SELECT 1 FROM ZICCLOUDSYNCINGOBJECT");

    // One column is chosen for the whole query, not per row: when both exist, ZTITLE1 is used and
    // a row where it is NULL is filtered out, whatever its ZTITLE holds.
    const auto title = firstPresent(columns, std::array{"ZTITLE1", "ZTITLE"});
    // A table without a title column gives an empty list, not an error.
    if (!title) return {};
    const auto modified = firstPresent(columns, std::array{"ZMODIFICATIONDATE1", "ZMODIFICATIONDATE"});
    const auto created =
        firstPresent(columns, std::array{"ZCREATIONDATE3", "ZCREATIONDATE1", "ZCREATIONDATE"});
    // A missing column is replaced by the literal NULL, so the result still has every alias that
    // decode asks for.
    const auto column = [](const std::optional<std::string>& name) { return name ? "n." + *name : "NULL"; };
    // Naming an absent column would fail the whole statement, so the filter is added only when the
    // flag's column exists. COALESCE makes a NULL flag count as unset. The text begins with AND
    // and so must follow another condition.
    const auto condition = [&](const char* flag) {
        return firstPresent(columns, std::array{flag}) ? "AND COALESCE(n." + std::string(flag) + ", 0) = 0"
                                                       : std::string();
    };
    // Only column names of the fixed candidate lists enter the statement.
    const std::string sql = "SELECT n.ZIDENTIFIER AS identifier, n." + *title + " AS title, " +
                            column(modified) + " AS modified,\n" + "       " + column(created) +
                            " AS created, d.ZDATA AS data\n" +
                            "FROM ZICCLOUDSYNCINGOBJECT n JOIN ZICNOTEDATA d ON d.ZNOTE = n.Z_PK\n" +
                            "WHERE n." + *title + " IS NOT NULL AND d.ZDATA IS NOT NULL " +
                            condition("ZISPASSWORDPROTECTED") + " " + condition("ZMARKEDFORDELETION");
    const std::vector<db::Row> rows = connection.fetchAll(sql);

    std::vector<NotesReader::Note> notes;
    for (const db::Row& row : rows) {
        if (auto note = decode(row)) notes.push_back(std::move(*note));
    }
    return notes;
}

}  // namespace

URL NotesReader::databaseURL() {
    const auto path =
        files::realHomeDirectory() / "Library/Group Containers/group.com.apple.notes/NoteStore.sqlite";
    return URL::fileURL(path.string());
}

bool NotesReader::isReadable() {
    return isReadable(databaseURL());
}

bool NotesReader::isReadable(const URL& store) {
    try {
        const auto& disk = files::system();
        const std::string path = store.path();
        if (!disk.isReadable(path)) return false;
        // A permission test and a real open can disagree, so the file is opened as well and the
        // handle dropped at once. The contents are not looked at: a file that is no database
        // passes too.
        disk.openSequential(path).reset();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::vector<NotesReader::Note> NotesReader::read(const URL& store) {
    db::DatabaseConfiguration configuration;
    configuration.label = "NoteStore";
    configuration.readOnly = true;
    configuration.foreignKeysEnabled = false;
    configuration.maximumReaderCount = 1;
    // Beside the read-only opening: refuses writes to temporary tables too.
    configuration.prepareDatabase = [](db::Connection& connection) {
        connection.execute("PRAGMA query_only = 1");
    };
    db::DatabaseQueue database(store.path(), std::move(configuration));
    // The column check and the query built from it run in the same read, on the same connection.
    return database.read([](db::Connection& connection) { return readNotes(connection); });
}

std::optional<std::string> NotesReader::noteText(std::span<const std::uint8_t> body) {
    std::optional<std::vector<std::uint8_t>> message = gunzip(body);
    if (!message) {
        // A bare message is accepted only when it starts with the key of field 1 as a varint (1 *
        // 8 + 0 = 0x08) or of field 2 as length-delimited (2 * 8 + 2 = 0x12). A damaged gzip
        // member starts with 0x1F and is refused here, not walked as a message.
        if (body.empty() || (body[0] != 0x08 && body[0] != 0x12)) return std::nullopt;
        message.emplace(body.begin(), body.end());
    }
    auto field = findField(2, *message);
    if (!field) return std::nullopt;
    // Reusing the variable works because findField returns its own copy, complete before the old
    // bytes are replaced.
    field = findField(3, *field);
    if (!field) return std::nullopt;
    field = findField(2, *field);
    if (!field) return std::nullopt;

    const std::string_view bytes(reinterpret_cast<const char*>(field->data()), field->size());
    // Checked before the search below: in valid UTF-8 the three-byte pattern can match only a
    // whole character, never parts of two neighbours.
    if (!isValidUTF8(bytes)) return std::nullopt;
    constexpr std::string_view objectReplacement = "\xEF\xBF\xBC";
    std::string text;
    text.reserve(bytes.size());
    std::size_t start = 0;
    for (std::size_t found; (found = bytes.find(objectReplacement, start)) != std::string_view::npos;) {
        text.append(bytes.substr(start, found - start));
        start = found + objectReplacement.size();
    }
    // Adds what follows the last placeholder, or the whole text when there was none. When a
    // placeholder ends the text, start equals the size and this adds nothing.
    text.append(bytes.substr(start));
    return text;
}

std::optional<std::vector<std::uint8_t>> NotesReader::gunzip(std::span<const std::uint8_t> bytes) {
    const std::size_t count = bytes.size();
    // 19 is the 10-byte fixed header, the 8-byte trailer and at least one byte of data. The test
    // also keeps count - 8 below from wrapping and the reads of bytes 10 and 11 in range.
    if (count < 19 || bytes[0] != 0x1F || bytes[1] != 0x8B || bytes[2] != 0x08) return std::nullopt;
    const std::uint8_t flags = bytes[3];
    std::size_t position = 10;
    // The optional parts follow in the order fixed by the gzip format, so these steps cannot be
    // swapped. The extra part has a two-byte little-endian length at offset 10: 06 00 moves the
    // position to 12 + 6 = 18.
    if (flags & 0x04)
        position = 12 + (static_cast<std::size_t>(bytes[10]) | static_cast<std::size_t>(bytes[11]) << 8);
    const auto skipZeroTerminated = [&] {
        std::size_t index = position;
        while (index < count && bytes[index] != 0) ++index;
        // Without a terminator the position ends up past the end of the bytes, which the range
        // test below turns into a refusal.
        position = index + 1;
    };
    if (flags & 0x08) skipZeroTerminated();
    if (flags & 0x10) skipZeroTerminated();
    if (flags & 0x02) position += 2;
    // The skips above are not checked one by one; this single test catches them all and keeps the
    // subspan's length from wrapping.
    if (position >= count - 8) return std::nullopt;
    return compression::inflateRaw(bytes.subspan(position, count - 8 - position), inflatedLimit);
}

std::optional<std::vector<std::uint8_t>> NotesReader::findField(std::uint64_t field,
                                                                std::span<const std::uint8_t> message) {
    constexpr std::uint64_t countLimit = std::numeric_limits<std::int64_t>::max();
    std::size_t position = 0;
    while (position < message.size()) {
        const auto key = readVarint(message, position);
        if (!key) return std::nullopt;
        const std::uint64_t remaining = message.size() - position;
        // The low three bits of the key are the wire type and the rest is the field number: 0x1A
        // is 26, so type 2 and field 3.
        switch (*key % 8) {
            case 0:
                if (!readVarint(message, position)) return std::nullopt;
                break;
            case 1:
                // Exactly 8 bytes left may stop here too: nothing could follow the value, so the
                // walk would end without a match anyway. The 4-byte case works the same way.
                if (remaining <= 8) return std::nullopt;
                position += 8;
                break;
            case 5:
                if (remaining <= 4) return std::nullopt;
                position += 4;
                break;
            case 2: {
                const auto length = readVarint(message, position);
                if (!length || *length > countLimit) return std::nullopt;
                // Compares with the bytes left after the length itself; adding the length to the
                // position instead could overflow.
                if (*length > message.size() - position) return std::nullopt;
                // Only length-delimited fields are compared, so a field with the same number but
                // another wire type is passed over. A match of length zero returns an empty
                // vector, which is distinct from nothing and lets an empty note read as empty
                // text.
                if (*key / 8 == field) {
                    const auto value = message.subspan(position, *length);
                    return std::vector<std::uint8_t>(value.begin(), value.end());
                }
                position += *length;
                break;
            }
            default:  // groups (3, 4) and the unused wire types 6 and 7 end the walk
                return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace nimbret

std::size_t std::hash<nimbret::NotesReader::Note>::operator()(
    const nimbret::NotesReader::Note& note) const noexcept {
    std::size_t seed = 0;
    const auto combine = [&seed](std::size_t value) {
        // Mixing in the running seed makes the result depend on order, so swapping a note's title
        // and text generally gives a different hash.
        seed ^= value + 0x9E3779B97F4A7C15ull + (seed << 6) + (seed >> 2);
    };
    // Only fields that the equality of Note compares may enter here, or equal notes could hash
    // differently.
    combine(std::hash<std::string>{}(note.identifier));
    combine(std::hash<std::string>{}(note.title));
    combine(std::hash<std::string>{}(note.text));
    combine(std::hash<nimbret::Date>{}(note.created));
    combine(std::hash<nimbret::Date>{}(note.modified));
    return seed;
}
