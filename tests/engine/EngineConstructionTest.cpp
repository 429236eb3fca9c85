/*
 * Checks what constructing an Engine does to its data folder: which databases appear, when stored
 * items survive, and which vectors are loaded. The tests build engines with the fixture's
 * makeEngine and do not call start, so no scan or indexing run adds content. They put items
 * straight into the store, drop the engine, then build another over the same folder and look at
 * what it finds. The engines are locals that hide the fixture's own engine member, which stays
 * null, so the fixture's destructor has nothing to stop.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "engine/EngineFixture.h"
#include "store/StoreTestSupport.h"

namespace nimbret::testsupport {
namespace {

class EngineConstruction : public EngineFixture {
  protected:
    // Records an item with one text unit holding `text` and its vector; returns the unit's identifier.
    std::int64_t storeIndexed(Engine& engine, Item item, const std::string& text) {
        const std::int64_t itemID = engine.store()->record(item, "s1").id;
        // Each unit gets the same vector, 1 followed by zeros, so tests can count vectors but not
        // tell them apart. Its length is the fixture's 256, so the engine passed in must use a
        // model of that dimension.
        std::vector<float> vector(dimension, 0.0f);
        vector[0] = 1.0f;
        auto replaced = engine.store()->replaceUnits(
            itemID, item.title, {{Unit{0, 0, UnitKind::text, Locator::chunk(0), text}, vector}},
            std::nullopt);
        return replaced.added.at(0).id;
    }
    std::int64_t journalEntries(Engine& engine) {
        // An aggregate without GROUP BY yields one row even for an empty table, so the result can
        // be dereferenced directly.
        return engine.journal()->pool().read([](db::Connection& db) {
            return db.fetchOne("SELECT count(*) AS n FROM entry")->get<std::int64_t>("n");
        });
    }
    JournalEntry entry() const {
        JournalEntry entry;
        entry.bundleID = "org.example.editor";
        entry.fingerprint = "f";
        return entry;
    }
};

TEST_F(EngineConstruction, AnEmptyFolderGetsItsDatabasesAndTheModelIdentifier) {
    auto engine = makeEngine();
    EXPECT_TRUE(std::filesystem::exists(folder / "data/index.sqlite"));
    EXPECT_TRUE(std::filesystem::exists(folder / "data/journal.sqlite"));
    EXPECT_EQ(engine->store()->meta("model_id"), "hashing-256");
    EXPECT_EQ(engine->vectors()->count(), 0u);
    EXPECT_EQ(engine->vectors()->dimension(), 256u);
    EXPECT_EQ(engine->embedder()->modelID(), "hashing-256");

    // The vector index takes the model's dimension.
    engine.reset();
    // With the folder gone, the 32 below can come only from the new model, not from an index
    // stored at 256.
    std::filesystem::remove_all(folder / "data");
    engine = makeEngine(std::nullopt, {}, std::make_shared<RenamedEmbedder>("small", 32));
    EXPECT_EQ(engine->vectors()->dimension(), 32u);
    EXPECT_EQ(engine->embedder()->dimension(), 32);
}

TEST_F(EngineConstruction, ARestartWithTheSameModelKeepsTheIndexAndLoadsEveryVector) {
    auto first = makeEngine();
    storeIndexed(*first, fileItem((home / "a.md").string()), "alpha");
    storeIndexed(*first, fileItem((home / "b.md").string()), "beta");
    first.reset();

    auto engine = makeEngine();
    EXPECT_EQ(engine->store()->counts().items, 2);
    // This engine embedded nothing, so both vectors were read back from the store during
    // construction.
    EXPECT_EQ(engine->vectors()->count(), 2u);
    EXPECT_EQ(engine->store()->fullText("alpha", 10).size(), 1u);
}

TEST_F(EngineConstruction, AChangedModelWipesTheIndexButNotTheJournal) {
    auto first = makeEngine();
    storeIndexed(*first, fileItem((home / "a.md").string()), "alpha");
    first->journal()->log(entry(), Date::now());
    first.reset();

    // The dimension stays at 256, so the identifier alone causes the wipe.
    auto engine = makeEngine(std::nullopt, {}, std::make_shared<RenamedEmbedder>("another-model", dimension));
    const IndexCounts counts = engine->store()->counts();
    EXPECT_EQ(counts.items, 0);
    EXPECT_EQ(counts.units, 0);
    EXPECT_TRUE(engine->store()->fullText("alpha", 10).empty());
    EXPECT_EQ(engine->store()->meta("model_id"), "another-model");
    EXPECT_EQ(engine->vectors()->count(), 0u);
    EXPECT_EQ(journalEntries(*engine), 1);

    // The identifier is stored, so the next start with that model wipes nothing.
    storeIndexed(*engine, fileItem((home / "b.md").string()), "beta");
    engine.reset();
    engine = makeEngine(std::nullopt, {}, std::make_shared<RenamedEmbedder>("another-model", dimension));
    EXPECT_EQ(engine->store()->counts().items, 1);
}

TEST_F(EngineConstruction, MessagesOffRemovesTheStoredMessageItemsBeforeTheVectorsLoad) {
    struct Case {
        bool messages;
        std::int64_t items;
        std::size_t vectors;
    };
    for (const Case& c : {Case{true, 2, 2}, Case{false, 1, 1}}) {
        SCOPED_TRACE(c.messages);
        // Without this the second case would also count the items left by the first.
        std::filesystem::remove_all(folder / "data");
        auto first = makeEngine();
        storeIndexed(*first, fileItem((home / "a.md").string()), "alpha");
        storeIndexed(*first, messageItem(7), "see you at noon");
        first.reset();

        SourceSettings settings = homeSettings();
        settings.messages = c.messages;
        auto engine = makeEngine(settings);
        EXPECT_EQ(engine->store()->counts().items, c.items);
        EXPECT_EQ(engine->store()->itemIDs(ItemSource::messages).empty(), !c.messages);
        // Each item has one unit, so vectors match items: with messages off, 2 here would mean the
        // message's vector was loaded before its item was removed.
        EXPECT_EQ(engine->vectors()->count(), c.vectors);
    }
}

TEST_F(EngineConstruction, AJournalThatCannotBeOpenedFailsTheConstruction) {
    // A directory takes the journal's path, so SQLite cannot open a database file there.
    std::filesystem::create_directories(folder / "data/journal.sqlite");
    EXPECT_ANY_THROW(makeEngine());
}

}  // namespace
}  // namespace nimbret::testsupport
