/*
 * Runs the notes scan against small stores written row by row, and checks what it leaves in the
 * item table, the vectors, the cache of note texts and the `checked_notes` mark. A test writes a
 * store, makes an indexer and scans; some then change the store and scan again with the same
 * indexer to see the difference. An item's path is "notes:" followed by the identifier of its row.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "indexing/IndexerFixture.h"
#include "indexing/NoteBodies.h"
#include "indexing/NotesStore.h"
#include "platform/database/DatabaseError.h"
#include "store/StoreTestSupport.h"

namespace nimbret {
namespace {

using testsupport::gzipMember;
using testsupport::noteMessage;
using testsupport::NoteRow;
namespace fs = std::filesystem;

NoteRow note(const char* identifier, const char* title, const char* text, double modified = 20.0) {
    return {.identifier = identifier,
            .title = title,
            .created = 10.0,
            .modified = modified,
            .data = gzipMember(noteMessage(text))};
}

class IndexerNotesScanTest : public testsupport::IndexerFixture {
  protected:
    IndexerNotesScanTest() { environment.notesStore = URL::fileURL(notesPath.string()); }

    // Replaces the Notes store with one holding `rows`, in order.
    void writeNotes(const std::vector<NoteRow>& rows) {
        // Starting from no file is what makes a row missing from `rows` a vanished note rather
        // than one left over from the previous call.
        fs::remove(notesPath);
        testsupport::NotesStore notes(notesPath);
        for (const auto& row : rows) notes.add(row);
        notes.close();
    }
    Item storedNote(const std::string& path) {
        auto item = store->item(path);
        // A missing item fails the test without ending it: the caller goes on with a blank Item.
        EXPECT_TRUE(item) << path;
        return item.value_or(Item{});
    }

    fs::path notesPath = folder / "notes/NoteStore.sqlite";
};

TEST_F(IndexerNotesScanTest, WithoutNotesNothingIsReadOrWritten) {
    // writeNotes doesn't make the folder itself, so each test creates it first.
    fs::create_directories(notesPath.parent_path());
    writeNotes({note("A", "Groceries", "milk")});
    Item old = testsupport::fileItem("notes:OLD", ItemKind::note);
    old.source = ItemSource::notes;
    // This item has no row in the store, so a scan that ran would remove it; its survival shows
    // that no scan took place.
    store->record(old, "s");
    struct Case {
        const char* name;
        SourceSettings settings;
        bool storeThere;
    };
    // The order matters: the last case deletes the store that the first two need, and nothing puts
    // it back.
    const Case cases[] = {
        {"notes off", SourceSettings{.notes = false}, true},
        {"home override", SourceSettings{.homeOverride = home.string()}, true},
        {"no store", SourceSettings{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.storeThere) fs::remove(notesPath);
        auto indexer = makeIndexer(c.settings);
        EXPECT_EQ(indexer->scanNotes(), 0);
        EXPECT_EQ(storedPaths(ItemSource::notes), std::vector<std::string>{"notes:OLD"});
        EXPECT_FALSE(indexer->cachedNote("notes:A"));
        EXPECT_FALSE(store->meta("checked_notes"));
    }
}

TEST_F(IndexerNotesScanTest, ARescanQueuesNewAndEditedNotesAndRemovesVanishedOnes) {
    fs::create_directories(notesPath.parent_path());
    writeNotes({note("A", "Groceries", "milk"), note("B", "Plans", "trip"), note("C", "Secret", "pin")});
    auto indexer = makeIndexer({});
    const double before = Date::now().unixSeconds();
    EXPECT_EQ(indexer->scanNotes(), 3);
    EXPECT_EQ(storedPaths(ItemSource::notes), (std::vector<std::string>{"notes:A", "notes:B", "notes:C"}));
    Item a = storedNote("notes:A");
    EXPECT_EQ(a.kind, ItemKind::note);
    EXPECT_EQ(a.title, "Groceries");
    // The size follows the text, not the title or the compressed data: "milk" gives 4.
    EXPECT_EQ(a.size, 4);
    EXPECT_EQ(a.modified.timeIntervalSinceReferenceDate(), 20.0);
    EXPECT_FALSE(a.metadataOnly);
    const auto checked = store->meta("checked_notes");
    ASSERT_TRUE(checked);
    EXPECT_NE(checked->find('.'), std::string::npos);
    EXPECT_GE(std::stod(*checked), before);
    std::map<std::string, std::int64_t> units;
    for (const char* path : {"notes:A", "notes:B", "notes:C"}) units[path] = index(path);

    // A: a new title and a later fraction of the same second; B: a longer text; C: now locked; D: new.
    NoteRow locked = note("C", "Secret", "pin");
    locked.passwordProtected = 1;
    writeNotes({note("A", "Shopping", "eggs", 20.7), note("B", "Plans", "trip to the sea"), locked,
                note("D", "New", "hello")});
    // A, B and D count; the locked C is passed over and then treated like a vanished note.
    EXPECT_EQ(indexer->scanNotes(), 3);
    // A stays indexed because neither the whole second (20.7 is still 20) nor the size changed:
    // "milk" and "eggs" both have 4 characters. Title and cached text are refreshed all the same.
    // B keeps its time but grows from 4 characters to 15, which queues it.
    EXPECT_EQ(state("notes:A"), ItemState::indexed);
    EXPECT_EQ(storedNote("notes:A").title, "Shopping");
    EXPECT_EQ(indexer->cachedNote("notes:A")->text, "eggs");
    EXPECT_EQ(state("notes:B"), ItemState::waiting);
    EXPECT_EQ(state("notes:D"), ItemState::waiting);
    EXPECT_FALSE(store->item("notes:C"));
    EXPECT_FALSE(hasVector(units["notes:C"]));
    EXPECT_TRUE(hasVector(units["notes:A"]));
    EXPECT_FALSE(indexer->cachedNote("notes:C"));

    // An empty store leaves no note item, vector or cached note.
    writeNotes({});
    EXPECT_EQ(indexer->scanNotes(), 0);
    EXPECT_TRUE(storedPaths(ItemSource::notes).empty());
    EXPECT_FALSE(hasVector(units["notes:A"]));
    EXPECT_FALSE(indexer->cachedNote("notes:A"));
}

TEST_F(IndexerNotesScanTest, ANoteReadTwiceIsOneItemAndOneCachedNoteCountedTwice) {
    fs::create_directories(notesPath.parent_path());
    writeNotes({note("A", "First", "one"), note("A", "Second", "two two")});
    auto indexer = makeIndexer({});
    // Rows are counted as they are read, and the later row wins, both in the item table and in the
    // cache.
    EXPECT_EQ(indexer->scanNotes(), 2);
    EXPECT_EQ(storedPaths(ItemSource::notes), std::vector<std::string>{"notes:A"});
    EXPECT_EQ(storedNote("notes:A").title, "Second");
    EXPECT_EQ(indexer->cachedNote("notes:A")->text, "two two");
}

TEST_F(IndexerNotesScanTest, ANoteDatedBeyondEverySecondCountIsStillRecorded) {
    fs::create_directories(notesPath.parent_path());
    // 1e300 is far outside a 64-bit integer and infinity has no whole part, so converting either
    // to an integer count of seconds without a bounds check would be undefined behaviour in C++.
    writeNotes({note("far", "Far", "x", 1e300), note("never", "Never", "y", INFINITY)});
    auto indexer = makeIndexer({});
    EXPECT_EQ(indexer->scanNotes(), 2);
    EXPECT_EQ(storedPaths(ItemSource::notes), (std::vector<std::string>{"notes:far", "notes:never"}));
    // Their signatures are stable: unchanged, they are not queued again.
    index("notes:far");
    index("notes:never");
    indexer->scanNotes();
    EXPECT_EQ(state("notes:far"), ItemState::indexed);
    EXPECT_EQ(state("notes:never"), ItemState::indexed);
}

TEST_F(IndexerNotesScanTest, AFailedRecordKeepsWhatWasDoneAndRemovesNothing) {
    fs::create_directories(notesPath.parent_path());
    Item old = testsupport::fileItem("notes:OLD", ItemKind::note);
    old.source = ItemSource::notes;
    store->record(old, "s");
    store->pool().write([](db::Connection& db) {
        db.execute(
            "CREATE TRIGGER refuse BEFORE INSERT ON item WHEN new.path = 'notes:N5' BEGIN\n"
            "  SELECT RAISE(ABORT, 'refused'); END;");
    });
    writeNotes({note("N1", "1", "a"), note("N2", "2", "b"), note("N3", "3", "c"), note("N4", "4", "d"),
                note("N5", "5", "e"), note("N6", "6", "f")});
    auto indexer = makeIndexer({});
    EXPECT_THROW(indexer->scanNotes(), db::DatabaseError);
    // Each note recorded before the failure stays, so the scan isn't one transaction. OLD has no
    // row in the store yet remains, since a scan that breaks off doesn't get as far as removing
    // vanished notes.
    EXPECT_EQ(storedPaths(ItemSource::notes),
              (std::vector<std::string>{"notes:N1", "notes:N2", "notes:N3", "notes:N4", "notes:OLD"}));
    // A note's text enters the cache before its item is recorded, so N5 is cached although its
    // insert failed.
    EXPECT_TRUE(indexer->cachedNote("notes:N5"));
    EXPECT_FALSE(indexer->cachedNote("notes:N6"));
    EXPECT_FALSE(store->meta("checked_notes"));
}

}  // namespace
}  // namespace nimbret
