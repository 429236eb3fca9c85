#pragma once

// A recall and its stages over a fresh index store, with helpers that put items and their units into the
// store.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "NimbretCore/indexing/LastUsed.h"
#include "NimbretCore/recall/RecallStages.h"
#include "store/StoreTestSupport.h"
#include "support/HashingEmbedder.h"
#include "support/TemporaryFolder.h"

namespace nimbret::testsupport {

class RecallFixture : public ::testing::Test {
  protected:
    testsupport::TemporaryFolder folder;
    std::shared_ptr<IndexStore> store = std::make_shared<IndexStore>(folder.url("index.sqlite"));
    std::shared_ptr<Embedder> embedder = std::make_shared<HashingEmbedder>(8);
    std::shared_ptr<VectorIndex> vectors = std::make_shared<VectorIndex>(8);
    // What the recall's last-used lookup answers: the desktop's record unless a test says otherwise.
    Recall::LastUsedLookup lastUsed = LastUsed::date;
    Recall recall{
        store, vectors, embedder, {.lastUsed = [this](const std::string& path) { return lastUsed(path); }}};
    const Recall::Stages stages{recall};

    // Records `item`, indexed with `units` (text and locators as given), and returns the stored units.
    std::vector<Unit> add(const Item& item, const std::vector<Unit>& units) {
        const std::int64_t id = store->record(item, "s").id;
        std::vector<IndexStore::UnitVector> rows;
        for (const Unit& unit : units) rows.push_back({unit, {1.0f, 0.0f}});
        return store->replaceUnits(id, item.title, rows, "s").added;
    }
    // Records `item` with one text chunk holding `text`, and returns that unit.
    Unit addText(const Item& item, const std::string& text) { return add(item, {textUnit(text)}).front(); }

    static Unit textUnit(std::string text, Locator locator = Locator::chunk(0)) {
        return Unit{0, 0, UnitKind::text, locator, std::move(text)};
    }
    static Unit imageUnit(Locator locator = Locator::whole()) {
        return Unit{0, 0, UnitKind::image, locator, ""};
    }
};

}  // namespace nimbret::testsupport
