/*
 * Tests `NotesReader` from whole databases down to single protobuf fields. The database tests
 * build a store in a temporary folder, close it, then read it back and compare notes, which covers
 * row filtering, column fallbacks and errors. The remaining body tests call `gunzip`, `findField`
 * and `noteText` directly on handmade bytes, where an unreadable input must come back as an empty
 * optional. Most are tables of named cases, and `SCOPED_TRACE` puts the case name into a failure
 * message.
 */
#include "NimbretCore/indexing/NotesReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <unordered_set>

#include "indexing/NoteBodies.h"
#include "indexing/NotesStore.h"
#include "platform/database/DatabaseError.h"
#include "platform/files/Paths.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

using testsupport::Bytes;
using testsupport::bytesOf;
using testsupport::concatenated;
using testsupport::fieldKey;
using testsupport::gzipMember;
using testsupport::lengthDelimited;
using testsupport::noteMessage;
using testsupport::NoteRow;
using testsupport::NotesStore;
using testsupport::varint;
using testsupport::varintField;
using Note = NotesReader::Note;

Date at(double seconds) {
    return Date::sinceReferenceDate(seconds);
}

std::string fileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NotesReaderTest, ReadsTheReadableNotesOfAStoreInStoreOrderWithoutChangingIt) {
    testsupport::TemporaryFolder folder;
    NotesStore store(folder / "NoteStore.sqlite");
    // Cuts the message before compression, so the gzip layer is intact and the fault shows only in
    // parsing: the outer field's length now reaches past the end of the data.
    const Bytes truncated = [] {
        Bytes body = noteMessage("cut off");
        body.erase(body.end() - 3, body.end());
        return body;
    }();
    Bytes corruptHeader = gzipMember(noteMessage("never read"));
    corruptHeader[2] = 0x07;  // not DEFLATE

    store.add({.identifier = "A",
               .title = "Groceries",
               .created = 10.5,
               .modified = 20.0,
               .data = gzipMember(noteMessage("milk\n\neggs"))});
    store.add({.identifier = "B",
               .title = "Bare",
               .created = std::int64_t{7},
               .modified = 8.0,
               .data = noteMessage("uncompressed")});
    // A NULL title drops the note, whereas the title below, a blob that is not valid UTF-8, keeps
    // its note under the name "Untitled".
    store.add({.identifier = "untitled-by-query", .title = nullptr, .data = gzipMember(noteMessage("x"))});
    store.add({.identifier = "C", .title = Bytes{0xFF, 0xFE}, .data = gzipMember(noteMessage("odd title"))});
    store.add({.identifier = "corrupt", .title = "t", .data = corruptHeader});
    store.add({.identifier = "truncated", .title = "t", .data = gzipMember(truncated)});
    // A NULL protection flag counts as unprotected. The bytes EF BF BC are U+FFFC, the placeholder
    // for an embedded object, which the reader removes. The literal is split because the "a" of
    // "after" would otherwise be taken as another digit of the hex escape.
    store.add({.identifier = "D",
               .title = "Picture",
               .passwordProtected = nullptr,
               .data = gzipMember(noteMessage("before\xEF\xBF\xBC"
                                              "after\n\xEF\xBF\xBC"))});
    store.add(
        {.identifier = "locked", .title = "t", .passwordProtected = 1, .data = gzipMember(noteMessage("x"))});
    store.add({.identifier = "deleted",
               .title = "t",
               .markedForDeletion = 1,
               .data = gzipMember(noteMessage("x"))});
    store.add({.identifier = "bodiless", .title = "t", .withoutBody = true});
    // Identifiers have to be text: neither this NULL nor the integer below appears among the
    // expected notes.
    store.add({.identifier = nullptr, .title = "t", .data = gzipMember(noteMessage("x"))});
    store.add({.identifier = std::int64_t{42}, .title = "t", .data = gzipMember(noteMessage("x"))});
    store.add({.identifier = "bad-text", .title = "t", .data = gzipMember(noteMessage("\xC3\x28"))});
    // A creation date that is not a number falls back to the reference date, and an empty text
    // still makes a note.
    store.add(
        {.identifier = "E", .title = "Empty", .created = "yesterday", .data = gzipMember(noteMessage(""))});
    // The body is stored as SQL text instead of a blob. Its eight bytes nest three fields: field 2
    // of length 6, field 3 of length 4, then field 2 of length 2 holding "ok".
    store.add({.identifier = "F", .title = "As text", .data = std::string("\x12\x06\x1A\x04\x12\x02ok", 8)});
    store.close();

    // Taken after the writing connection has closed, so a difference found later can only come
    // from the read.
    const std::string before = fileBytes(store.path());
    const std::vector<Note> notes = NotesReader::read(store.url());
    const std::vector<Note> expected{
        {"A", "Groceries", "milk\n\neggs", at(10.5), at(20)},
        {"B", "Bare", "uncompressed", at(7), at(8)},
        {"C", "Untitled", "odd title", at(0), at(0)},
        {"D", "Picture", "beforeafter\n", at(0), at(0)},
        {"E", "Empty", "", at(0), at(0)},
        {"F", "As text", "ok", at(0), at(0)},
    };
    EXPECT_EQ(notes, expected);
    EXPECT_EQ(fileBytes(store.path()), before);
    // A leftover rollback journal would mean that the reader had opened a write transaction.
    EXPECT_FALSE(std::filesystem::exists(folder / "NoteStore.sqlite-journal"));

    // Exercises the hash of `Note` together with its equality: six different notes must stay six
    // set entries.
    const std::unordered_set<Note> distinct(notes.begin(), notes.end());
    EXPECT_EQ(distinct.size(), notes.size());
}

TEST(NotesReaderTest, BuildsItsQueryFromTheColumnsTheStoreHas) {
    // Returns the full column set minus the given names, so each case states only what its store
    // lacks.
    const auto without = [](std::initializer_list<const char*> names) {
        std::set<std::string> columns = testsupport::allNoteColumns();
        for (const char* name : names) columns.erase(name);
        return columns;
    };
    struct Case {
        const char* name;
        std::set<std::string> columns;
        std::vector<std::string> identifiers;
        Date modified;
    };
    // Removing a column makes `NotesStore::add` write to the next older one, and the reader must
    // fall back the same way. Without any title column no note is returned, so that case's date is
    // never compared. Without any modification column the date is `at(0)`. Where a flag column is
    // absent, the locked or deleted row cannot carry its mark and is read as an ordinary note.
    const std::vector<Case> cases{
        {"every column", testsupport::allNoteColumns(), {"plain", "null-flags"}, at(5)},
        {"older title column", without({"ZTITLE1"}), {"plain", "null-flags"}, at(5)},
        {"no title column", without({"ZTITLE1", "ZTITLE"}), {}, at(0)},
        {"no modification date",
         without({"ZMODIFICATIONDATE1", "ZMODIFICATIONDATE"}),
         {"plain", "null-flags"},
         at(0)},
        {"oldest date columns",
         without({"ZMODIFICATIONDATE1", "ZCREATIONDATE3", "ZCREATIONDATE1"}),
         {"plain", "null-flags"},
         at(5)},
        {"no protection flag", without({"ZISPASSWORDPROTECTED"}), {"plain", "null-flags", "locked"}, at(5)},
        {"no deletion mark", without({"ZMARKEDFORDELETION"}), {"plain", "null-flags", "deleted"}, at(5)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TemporaryFolder folder;
        NotesStore store(folder / "NoteStore.sqlite", c.columns);
        const Bytes body = gzipMember(noteMessage("text"));
        store.add({.identifier = "plain",
                   .title = "t",
                   .created = 3.0,
                   .modified = 5.0,
                   .passwordProtected = 0,
                   .markedForDeletion = 0,
                   .data = body});
        store.add({.identifier = "null-flags", .title = "t", .created = 3.0, .modified = 5.0, .data = body});
        store.add({.identifier = "locked",
                   .title = "t",
                   .created = 3.0,
                   .modified = 5.0,
                   .passwordProtected = 1,
                   .data = body});
        store.add({.identifier = "deleted",
                   .title = "t",
                   .created = 3.0,
                   .modified = 5.0,
                   .markedForDeletion = 1,
                   .data = body});
        store.close();

        std::vector<std::string> identifiers;
        for (const Note& note : NotesReader::read(store.url())) {
            identifiers.push_back(note.identifier);
            EXPECT_EQ(note.modified, c.modified);
            // Holds in every case, because each column set keeps at least one creation date
            // column.
            EXPECT_EQ(note.created, at(3));
        }
        EXPECT_EQ(identifiers, c.identifiers);
    }
}

TEST(NotesReaderTest, FailsWithTheDatabaseErrorWhenTheStoreCannotBeRead) {
    testsupport::TemporaryFolder folder;
    {
        // The inner scope closes this connection before the file is read. The database is valid
        // but has no note table.
        db::Connection empty((folder / "empty.sqlite").string(), db::Connection::Mode::readWrite, {});
        empty.execute("CREATE TABLE ZOTHER (Z_PK INTEGER PRIMARY KEY)");
    }
    // Here the note table exists and only the body table is gone, so the failure has to come from
    // the second table.
    NotesStore bodiless(folder / "bodiless.sqlite");
    bodiless.connection().execute("DROP TABLE ZICNOTEDATA");
    bodiless.close();

    for (const char* name : {"empty.sqlite", "bodiless.sqlite", "missing.sqlite"}) {
        SCOPED_TRACE(name);
        EXPECT_THROW(NotesReader::read(URL::fileURL((folder / name).string())), db::DatabaseError);
    }
    // Reading a missing store must not create an empty database in its place.
    EXPECT_FALSE(std::filesystem::exists(folder / "missing.sqlite"));
    // Reads again to inspect the message, which `EXPECT_THROW` does not expose; the loop above has
    // already required that this file throws.
    try {
        NotesReader::read(URL::fileURL((folder / "empty.sqlite").string()));
    } catch (const db::DatabaseError& error) {
        EXPECT_NE(std::string(error.what()).find("no such table: ZICCLOUDSYNCINGOBJECT"), std::string::npos);
    }
}

TEST(NotesReaderTest, LooksForTheStoreUnderTheRealHome) {
    const auto expected =
        files::realHomeDirectory() / "Library/Group Containers/group.com.apple.notes/NoteStore.sqlite";
    EXPECT_EQ(NotesReader::databaseURL().path(), expected.string());
    // Only the missing file has a certain answer. Where the store exists, access depends on the
    // permissions of the machine, so nothing is asserted.
    if (!std::filesystem::exists(expected)) {
        EXPECT_FALSE(NotesReader::isReadable());
    }
}

TEST(NotesReaderTest, ReadsGzipMembersByTheirHeaderFlags) {
    const Bytes content = bytesOf("the content of a member");
    const Bytes member = gzipMember(content);
    const auto withoutTerminator = [&] {
        // FNAME set, and no zero byte anywhere after the header.
        Bytes bytes = gzipMember(bytesOf("z"), {.name = "n"});
        // The fixed header takes bytes 0 to 9 and the name "n" is byte 10, so byte 11 is its
        // terminator. Zeros in the stream or trailer could pass for a terminator too, hence the
        // replacement below.
        bytes.erase(bytes.begin() + 11);
        std::replace(bytes.begin() + 10, bytes.end(), std::uint8_t{0}, std::uint8_t{1});
        return bytes;
    }();
    const auto headerIntoTrailer = [&] {
        // An extra field that runs into the last 8 bytes.
        Bytes bytes = gzipMember(bytesOf("z"));
        bytes[3] = 0x04;
        // The extra field's data starts at byte 12, after the ten header bytes and the two length
        // bytes. A member of 21 bytes gives 21 - 12 - 8 = 1, so the header ends at byte 13,
        // exactly where the trailer starts, and no compressed data is left between them.
        const std::size_t length = bytes.size() - 12 - 8;
        bytes[10] = static_cast<std::uint8_t>(length);
        bytes[11] = 0;
        return bytes;
    }();
    const auto truncatedStream = [&] {
        Bytes bytes = gzipMember(bytesOf(std::string(300, 'q') + "unique tail 12345"));
        // Removes the last four bytes of the compressed data but keeps the eight of the trailer,
        // so the stream breaks off before its end marker while the layout still looks complete.
        bytes.erase(bytes.end() - 12, bytes.end() - 8);
        return bytes;
    }();
    struct Case {
        const char* name;
        Bytes bytes;
        std::optional<Bytes> expected;
    };
    // The extra field of the second case contains a zero, so it must be skipped by its length and
    // not by a terminator. Eighteen bytes are just the header's ten and the trailer's eight, which
    // leaves no room for a stream.
    const std::vector<Case> cases{
        {"plain member", member, content},
        {"every header field",
         gzipMember(content, {.extra = {1, 2, 0, 4}, .name = "note.pb", .comment = "c", .headerCRC = true}),
         content},
        {"ignored bits",
         [&] {
             Bytes b = member;
             // Sets the text hint and the three reserved bits, but none of the four that announce
             // an optional header section, so the data still starts at byte 10.
             b[3] = 0xE1;
             return b;
         }(),
         content},
        {"trailer not checked",
         [&] {
             Bytes b = member;
             // Alters the high byte of the stored size; the content must be returned regardless.
             b[b.size() - 1] ^= 0xFF;
             return b;
         }(),
         content},
        {"name without terminator", withoutTerminator, std::nullopt},
        {"header into the trailer", headerIntoTrailer, std::nullopt},
        {"shorter than 19 bytes", Bytes(member.begin(), member.begin() + 18), std::nullopt},
        {"wrong magic",
         [&] {
             Bytes b = member;
             b[1] = 0x8C;
             return b;
         }(),
         std::nullopt},
        {"damaged stream",
         [&] {
             Bytes b = member;
             // Byte 10 is the first of the stream. Its low three bits, all ones, declare a final
             // block of the reserved type 3, which inflation has to reject.
             b[10] = 0xFF;
             return b;
         }(),
         std::nullopt},
        {"cut-off stream", truncatedStream, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NotesReader::gunzip(c.bytes), c.expected);
    }
}

TEST(NotesReaderTest, TreatsABodyThatInflatesPastTheLimitAsUnreadable) {
    const Bytes atLimit(NotesReader::inflatedLimit, 0);
    // Exactly the limit is still accepted. `value_or` turns a refusal into size 0, which fails the
    // comparison instead of dereferencing an empty optional.
    EXPECT_EQ(NotesReader::gunzip(gzipMember(atLimit)).value_or(Bytes{}).size(), atLimit.size());
    Bytes bomb = atLimit;
    bomb.push_back(0);
    const Bytes member = gzipMember(bomb);
    // Shows that the limit concerns the inflated size: the member itself stays below 1 MiB.
    EXPECT_LT(member.size(), std::size_t{1} << 20);
    EXPECT_EQ(NotesReader::gunzip(member), std::nullopt);
}

TEST(NotesReaderTest, FindsTheFirstLengthDelimitedFieldOfANumber) {
    const Bytes wanted = lengthDelimited(2, bytesOf("yes"));
    struct Case {
        const char* name;
        Bytes message;
        std::optional<std::string> expected;
    };
    // The 0xFF fillers would be misread as keys if a fixed field were skipped by the wrong width.
    // A group or wire type 6 ends the search even though a match follows. The length of all ones
    // would be -1 as a signed count and could slip past a bounds check. A 64-bit varint has at
    // most ten bytes, so the eleven-byte key fails. The last case uses field 2^35 + 2: cut to 32
    // bits, its key is 18, the same as for field 2, and "x" would wrongly be returned.
    const std::vector<Case> cases{
        {"empty message", {}, std::nullopt},
        {"only field", wanted, "yes"},
        {"twice", concatenated({wanted, lengthDelimited(2, bytesOf("no"))}), "yes"},
        {"varint of the same number first", concatenated({varintField(2, 300), wanted}), "yes"},
        {"fixed sizes skipped",
         concatenated({fieldKey(4, 1), Bytes(8, 0xFF), fieldKey(5, 5), Bytes(4, 0xFF), wanted}), "yes"},
        {"other field skipped", concatenated({lengthDelimited(3, bytesOf("other")), wanted}), "yes"},
        {"empty value", lengthDelimited(2, {}), ""},
        {"group before", concatenated({fieldKey(1, 3), fieldKey(1, 4), wanted}), std::nullopt},
        {"wire type 6", concatenated({fieldKey(1, 6), wanted}), std::nullopt},
        {"absent", lengthDelimited(3, bytesOf("other")), std::nullopt},
        {"skip reaching the end", varintField(1, 1), std::nullopt},
        {"fixed64 past the end", concatenated({fieldKey(1, 1), Bytes(7, 0)}), std::nullopt},
        {"length past the end", concatenated({fieldKey(2, 2), varint(4), bytesOf("yes")}), std::nullopt},
        {"length beyond a signed count",
         concatenated({fieldKey(2, 2), varint(~std::uint64_t{0}), bytesOf("yes")}), std::nullopt},
        {"key of eleven bytes", concatenated({Bytes(10, 0x80), Bytes{0x00}, wanted}), std::nullopt},
        {"key cut off", Bytes{0x80}, std::nullopt},
        {"varint value unterminated", concatenated({fieldKey(1, 0), Bytes(10, 0x80), wanted}), std::nullopt},
        {"field number compared in full",
         concatenated({varint((std::uint64_t{1} << 35 | 2) << 3 | 2), varint(1), bytesOf("x"), wanted}),
         "yes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto found = NotesReader::findField(2, c.message);
        // Separates an absent field from an empty one, and stops the test before `*c.expected`
        // could be dereferenced without a value.
        ASSERT_EQ(found.has_value(), c.expected.has_value());
        if (found) {
            EXPECT_EQ(std::string(found->begin(), found->end()), *c.expected);
        }
    }
}

TEST(NotesReaderTest, TakesTheTextAlongTheFieldPathOfTheBody) {
    // Wraps `inner` in field 3 and that in field 2, the two outer steps of the path to the text.
    const auto path = [](const Bytes& inner) { return lengthDelimited(2, lengthDelimited(3, inner)); };
    struct Case {
        const char* name;
        Bytes body;
        std::optional<std::string> expected;
    };
    // A bare body is accepted only if it starts with field 1 or 2, so the fourth case fails
    // although its path is complete. Line breaks and spaces survive the removal of placeholders.
    // ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. "plain words" happens to
    // parse: "p" is the key of varint field 14 with value "l", and "a" the key of fixed64 field
    // 12, whose eight bytes are "in words". It therefore fails for want of field 2, not for being
    // malformed.
    const std::vector<Case> cases{
        {"gzip'd", gzipMember(noteMessage("one")), "one"},
        {"bare, starting with field 2", path(lengthDelimited(2, bytesOf("two"))), "two"},
        {"bare, starting with field 1", noteMessage("three"), "three"},
        {"bare, starting otherwise",
         concatenated({varintField(3, 1), path(lengthDelimited(2, bytesOf("x")))}), std::nullopt},
        {"empty body", {}, std::nullopt},
        {"placeholders removed",
         noteMessage("\xEF\xBF\xBC"
                     "a\r\n\n b \xEF\xBF\xBC\xEF\xBF\xBC"),
         "a\r\n\n b "},
        {"invalid UTF-8", noteMessage("\xC3\x28"), std::nullopt},
        {"encoded surrogate", noteMessage("\xED\xA0\x80"), std::nullopt},
        {"no field 3", lengthDelimited(2, lengthDelimited(4, lengthDelimited(2, bytesOf("x")))),
         std::nullopt},
        {"no innermost field 2", path(lengthDelimited(1, bytesOf("x"))), std::nullopt},
        {"inflated content that is no message", gzipMember(bytesOf("plain words")), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(NotesReader::noteText(c.body), c.expected);
    }
}

}  // namespace
}  // namespace nimbret
