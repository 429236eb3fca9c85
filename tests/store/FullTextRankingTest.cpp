/*
 * Holds the store's full-text ranking against SQLite's own bm25() as the reference. A predicate
 * first decides whether an expression is nothing but quoted phrases joined by OR; its accepted and
 * refused forms are listed case by case. The fixture then fills a store and asks both the store
 * and SQLite the same question, for expressions on either side of that line. Hits must agree in
 * unit, score and order, including where a limit cuts through ties.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NimbretCore/store/FullTextRanking.h"
#include "NimbretCore/store/IndexStore.h"
#include "StoreTestSupport.h"

namespace nimbret {
namespace {

using db::Connection;
using testsupport::fileItem;
using testsupport::TemporaryFolder;

TEST(PhraseDisjunction, IsOnlyQuotedStringsJoinedByOr) {
    struct Case {
        std::string expression;
        bool disjunction;
    };
    // A doubled quote inside a phrase stands for one quote, so the number of quotes decides
    // whether a phrase is closed: after hi, one quote ends it, while two are an escaped quote and
    // leave it open. The joining OR must be in capitals with exactly one space on each side, and a
    // NUL inside a phrase is refused.
    const Case cases[] = {
        {"\"budget\"", true},
        {"\"budget\" OR \"Lisbon trip\" OR \"--\"", true},
        {"\"say \"\"hi\"\"\" OR \"\"", true},
        {"", false},
        {"budget", false},
        {"\"budget", false},
        {"\"say \"\"hi\"", true},
        {"\"say \"\"hi\"\"", false},
        {"\"a\" OR", false},
        {"\"a\" OR \"b", false},
        {"\"a\" \"b\"", false},
        {"\"a\" AND \"b\"", false},
        {"\"a\" or \"b\"", false},
        {"\"a\"  OR \"b\"", false},
        {" \"a\"", false},
        {"\"a\" ", false},
        {"\"a\"*", false},
        {"title:\"a\"", false},
        {"NEAR(\"a\" \"b\")", false},
        {std::string("\"a\0b\"", 5), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fulltext::isPhraseDisjunction(c.expression), c.disjunction) << c.expression;
}

class FullTextRankingTest : public ::testing::Test {
  protected:
    // Declared before the store so that it is destroyed after it; the database file lies in this
    // folder.
    TemporaryFolder folder;
    IndexStore store{folder.url("index.sqlite")};

    void add(const std::string& title, const std::vector<std::string>& texts) {
        // The running number keeps paths distinct, so items with equal titles do not replace one
        // another.
        const auto id = store.record(fileItem("/rank/" + title + std::to_string(next++)), "s").id;
        std::vector<IndexStore::UnitVector> units;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // Ranking here reads only title and text, so a vector of one element will do.
            units.push_back(
                {Unit{0, 0, UnitKind::text, Locator::chunk(static_cast<std::int64_t>(i)), texts[i]}, {0.0f}});
        }
        store.replaceUnits(id, title, units, "s");
    }
    // What SQLite's own bm25() ranks, as the store asked it before.
    std::vector<IndexStore::TextHit> bm25(const std::string& expression, int limit) {
        return store.pool().read([&](Connection& db) {
            std::vector<IndexStore::TextHit> hits;
            for (const auto& row : db.fetchAll(
                     "SELECT rowid, bm25(unit_fts, 2.0, 1.0) AS rank FROM unit_fts WHERE unit_fts MATCH ?\n"
                     "ORDER BY rank LIMIT ?",
                     {expression, limit})) {
                // bm25() gives lower numbers to better matches; negating it makes a higher score
                // the better one.
                hits.push_back({row.get<std::int64_t>("rowid"), -row.get<double>("rank")});
            }
            return hits;
        });
    }
    int next = 0;
};

// Scores are compared bit for bit, and equal scores must keep bm25()'s order.
TEST_F(FullTextRankingTest, GivesTheScoresAndOrderOfSqlitesBm25) {
    const std::string filler = "the report of the quarter with notes on the budget and the plans for spring";
    // Gives 24 units in which the word is common, with long and short texts, so term frequency and
    // length both affect the scores.
    for (int i = 0; i < 12; ++i) add("notes", {filler, "budget review " + std::to_string(i)});
    // Equal texts under equal titles tie.
    for (int i = 0; i < 6; ++i) add("copies", {"lisbon trip budget", "lisbon trip budget"});
    add("budget", {"a title that names the budget twice counts double", "say \"hi\" to the Lisbon team"});
    add("Lisbon trip", {"tram to the castle, custard tarts in Belem, fado in Alfama, the Lisbon trip"});
    add("stems", {"running budgets and budgeted runs"});

    // Covers a phrase repeated in another case, a phrase without any indexable word, an escaped
    // quote and phrases that match nothing.
    const std::string expressions[] = {
        "\"budget\"",
        "\"lisbon trip\"",
        "\"Lisbon\" OR \"lisbon\" OR \"budget\"",
        "\"lisbon trip\" OR \"custard tarts in belem\" OR \"budget review 3\" OR \"runs\"",
        "\"--\" OR \"fado\"",
        "\"say \"\"hi\"\"\" OR \"castle\"",
        "\"absent\" OR \"nowhere\"",
    };
    for (const std::string& expression : expressions) {
        ASSERT_TRUE(fulltext::isPhraseDisjunction(expression)) << expression;
        // The small limits cut the result among equal scores, where a different order of ties
        // would return different units.
        for (int limit : {1, 3, 7, 100}) {
            const std::vector<IndexStore::TextHit> expected = bm25(expression, limit);
            EXPECT_EQ(store.fullText(expression, limit), expected) << expression << " limit " << limit;
        }
    }
    // The ties above are real ones, cut by the limit.
    const auto tied = bm25("\"lisbon trip\"", 100);
    // The six copies have two units each, which makes 12 matching units with identical text and
    // title.
    ASSERT_GE(tied.size(), 12u);
    // The hits are sorted by score, so equal scores are neighbours.
    EXPECT_NE(std::adjacent_find(tied.begin(), tied.end(),
                                 [](const auto& a, const auto& b) { return a.score == b.score; }),
              tied.end());
    EXPECT_TRUE(store.fullText("\"budget\"", 0).empty());
}

TEST_F(FullTextRankingTest, OtherExpressionsAreStillRankedBySqlite) {
    add("a", {"budget plans for the lisbon trip", "budget only"});
    add("b", {"lisbon only"});
    for (const std::string expression :
         {"budget AND lisbon", "\"budget\" NOT \"trip\"", "lisb*", "title:a"}) {
        ASSERT_FALSE(fulltext::isPhraseDisjunction(expression));
        EXPECT_EQ(store.fullText(expression, 10), bm25(expression, 10)) << expression;
        // Two empty results would also be equal, so the comparison above needs this to mean
        // something.
        EXPECT_FALSE(store.fullText(expression, 10).empty()) << expression;
    }
}

TEST(FullTextRankingStore, AReadOnlyStoreRanksAlike) {
    TemporaryFolder folder;
    std::vector<IndexStore::TextHit> written;
    {
        // The inner block closes the writing store before the file is opened again for reading.
        IndexStore store(folder.url("index.sqlite"));
        const auto id = store.record(fileItem("/rank/a"), "s").id;
        store.replaceUnits(id, "a",
                           {{Unit{0, 0, UnitKind::text, Locator::chunk(0), "lisbon budget"}, {0.0f}}}, "s");
        written = store.fullText("\"lisbon\" OR \"budget\"", 10);
    }
    IndexStore reader(folder.url("index.sqlite"), true);
    EXPECT_EQ(written.size(), 1u);
    EXPECT_EQ(reader.fullText("\"lisbon\" OR \"budget\"", 10), written);
}

}  // namespace
}  // namespace nimbret
