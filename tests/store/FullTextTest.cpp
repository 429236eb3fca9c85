/*
 * Exercises full-text search and word counts on a real index in a temporary folder. The fixture's
 * add() records an item, gives it one unit per text and returns the unit identifiers, which the
 * tests match with the hits of a query. Document frequencies are checked against SQLite's
 * vocabulary table, with and without a ceiling, and again after the index changes. Made-up words
 * such as "zqmnk" keep the expected counts free of other matches.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <optional>

#include "NimbretCore/store/IndexStore.h"
#include "StoreTestSupport.h"
#include "platform/database/DatabaseError.h"

namespace nimbret {
namespace {

using db::Connection;
using testsupport::fileItem;
using testsupport::TemporaryFolder;

class FullTextTest : public ::testing::Test {
  protected:
    TemporaryFolder folder;
    IndexStore store{folder.url("index.sqlite")};

    // Records an item titled `title` with one text unit per text; returns the unit identifiers.
    std::vector<std::int64_t> add(const std::string& title, const std::vector<std::string>& texts) {
        // The running number gives each call its own path, so a title can be used again for a
        // separate item.
        auto item = fileItem("/ft/" + title + std::to_string(next++));
        auto id = store.record(item, "s").id;
        std::vector<IndexStore::UnitVector> units;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            units.push_back(
                {Unit{0, 0, UnitKind::text, Locator::chunk(static_cast<std::int64_t>(i)), texts[i]}, {0.0f}});
        }
        std::vector<std::int64_t> ids;
        for (const auto& unit : store.replaceUnits(id, title, units, "s").added) ids.push_back(unit.id);
        return ids;
    }
    // Keeps the order of the hits, best first; a caller that expects a set has to sort.
    std::vector<std::int64_t> hitIDs(const std::string& query, int limit = 100) {
        std::vector<std::int64_t> out;
        for (const auto& hit : store.fullText(query, limit)) out.push_back(hit.unitID);
        return out;
    }
    int next = 0;
};

TEST_F(FullTextTest, StemsFoldsCaseAndIgnoresDiacritics) {
    auto running = add("notes", {"She was Running late"});
    auto cafe = add("menu", {"Café crème brûlée"});
    add("other", {"nothing to see"});
    // "Running" was indexed under its stem, so the shorter word finds it.
    EXPECT_EQ(hitIDs("\"run\""), running);
    auto run = add("daily", {"we run daily"});
    auto both = hitIDs("\"running\"");
    // The two units may rank either way, so the identifiers are put in ascending order before the
    // comparison.
    std::sort(both.begin(), both.end());
    EXPECT_EQ(both, (std::vector<std::int64_t>{running[0], run[0]}));
    EXPECT_EQ(hitIDs("\"runs\"").size(), 2u);
    EXPECT_EQ(hitIDs("\"cafe\""), cafe);
    EXPECT_EQ(hitIDs("\"CREME\" OR \"brulee\""), cafe);
    // Accents are ignored in the query as well as in the indexed text.
    EXPECT_EQ(hitIDs("\"crème\""), cafe);
    EXPECT_TRUE(hitIDs("\"absent\"").empty());
}

TEST_F(FullTextTest, TitleWeighsTwiceTheTextAndScoresDecrease) {
    // The three units hold the word once in the text, once in the title, and in both places, and
    // they are added in an order that is not the ranking.
    auto inText = add("plain", {"the budget for next year"});
    auto inTitle = add("budget", {"the plan for next year"});
    auto both = add("budget", {"budget budget budget"});
    auto hits = store.fullText("\"budget\"", 10);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits[0].unitID, both[0]);
    EXPECT_EQ(hits[1].unitID, inTitle[0]);
    EXPECT_EQ(hits[2].unitID, inText[0]);
    EXPECT_GT(hits[0].score, hits[1].score);
    EXPECT_GT(hits[1].score, hits[2].score);
    EXPECT_GT(hits[2].score, 0);
    // The score is the negated rank the table gives.
    auto rank = store.pool().read([&](Connection& db) {
        return db
            .fetchOne(
                "SELECT bm25(unit_fts, 2.0, 1.0) FROM unit_fts WHERE unit_fts MATCH '\"budget\"' AND rowid = "
                "?",
                {inText[0]})
            ->get<double>(0);
    });
    // Exact equality is intended: the score is the same number with its sign turned, not a rounded
    // or rescaled one.
    EXPECT_EQ(hits[2].score, -rank);
    EXPECT_EQ(store.fullText("\"budget\"", 2).size(), 2u);
    EXPECT_TRUE(store.fullText("\"budget\"", 0).empty());
}

TEST_F(FullTextTest, MalformedExpressionsFailCleanlyAndNeverRunAsSQL) {
    add("t", {"some words"});
    // An empty query is no error; it finds nothing.
    EXPECT_TRUE(store.fullText("", 10).empty());
    for (const char* query : {"\"unterminated", "AND", "x'); DROP TABLE unit; --", "NEAR(", "title:"}) {
        // A query may return normally or fail with a DatabaseError of code 1. An exception of
        // another type ends the test as a failure.
        try {
            store.fullText(query, 10);
        } catch (const db::DatabaseError& error) {
            EXPECT_EQ(error.primaryCode(), 1) << query;  // SQLITE_ERROR: a syntax error of the expression
        }
    }
    // The query with DROP TABLE was bound as a value, so the table still exists and the search
    // below still finds its unit.
    EXPECT_TRUE(store.pool().read([](Connection& db) { return db.tableExists("unit"); }));
    EXPECT_EQ(hitIDs("\"words\"").size(), 1u);
}

TEST_F(FullTextTest, DocumentFrequenciesUseTheIndexTerms) {
    add("a", {"running shoes", "we run daily", "the pool"});
    add("b", {"Zürich trip"});

    auto none = store.documentFrequencies({});
    EXPECT_TRUE(none.counts.empty());
    // The total counts units, not items: three from the first and one from the second. It is
    // reported even when no word is asked for.
    EXPECT_EQ(none.total, 4);

    // Results are keyed by the words as given. "Running" and "run" share one term, so each counts
    // the two units that hold either form; the repeated word gives one entry. "!!!" has no term
    // and "absent" no unit, so neither gets an entry.
    auto result = store.documentFrequencies({"Running", "run", "run", "!!!", "absent", "zurich"});
    EXPECT_EQ(result.total, 4);
    EXPECT_EQ(result.counts,
              (std::unordered_map<std::string, std::int64_t>{{"Running", 2}, {"run", 2}, {"zurich", 1}}));
    // The counts are the vocabulary's own.
    auto vocabulary = store.pool().read([](Connection& db) {
        return db.fetchOne("SELECT doc FROM unit_vocab WHERE term = 'run'")->get<std::int64_t>(0);
    });
    EXPECT_EQ(vocabulary, 2);
}

TEST_F(FullTextTest, DocumentFrequenciesOfManyWordsSpanSeveralLookups) {
    std::vector<std::string> words, firstHalf;
    for (int i = 0; i < 1000; ++i) words.push_back("zq" + std::to_string(i) + "x");
    // Words 0 to 499 are in both units and count 2; words 500 to 999 are in the first alone and
    // count 1. The checks below sit on both sides of that border.
    firstHalf.assign(words.begin(), words.begin() + 500);
    auto join = [](const std::vector<std::string>& list) {
        std::string text;
        for (const auto& word : list) text += word + " ";
        return text;
    };
    add("many", {join(words), join(firstHalf)});
    auto result = store.documentFrequencies(words);
    ASSERT_EQ(result.counts.size(), 1000u);
    EXPECT_EQ(result.counts.at("zq0x"), 2);
    EXPECT_EQ(result.counts.at("zq499x"), 2);
    EXPECT_EQ(result.counts.at("zq500x"), 1);
    EXPECT_EQ(result.counts.at("zq999x"), 1);
    // The scratch table holds nothing of an earlier call.
    EXPECT_EQ(store.documentFrequencies({"zq999x"}).counts.size(), 1u);
}

TEST_F(FullTextTest, CeiledDocumentFrequenciesAreTheVocabularysCountsCutOnePastTheCeiling) {
    std::vector<std::string> many(12, "zqmnk");
    // Sets up the counts: this unit alone keeps "zqonk", and the next three add "zqfwk" and
    // "running" to the common word.
    many[0] = "zqonk zqmnk";
    for (int i = 1; i < 4; ++i) many[static_cast<std::size_t>(i)] += " zqfwk running";
    add("plain", many);
    // A word in the title counts for the unit too, which raises "zqmnk" from 12 to 13.
    add("zqmnk", {"the title alone holds it"});
    // Units replaced later leave delete markers in the full-text index; their words no longer count.
    const auto replaced = store.record(fileItem("/ft/replaced"), "s").id;
    std::vector<IndexStore::UnitVector> gone;
    for (int i = 0; i < 5; ++i)
        gone.push_back({Unit{0, 0, UnitKind::text, Locator::chunk(i), "zqmnk zqonk"}, {0.0f}});
    // These five units are replaced at once. If they still counted, "zqmnk" would give 18 and
    // "zqonk" 6.
    store.replaceUnits(replaced, "replaced", gone, "s");
    store.replaceUnits(replaced, "replaced",
                       {{Unit{0, 0, UnitKind::text, Locator::chunk(0), "zqfwk"}, {0.0f}}}, std::nullopt);

    const auto vocabulary = [&](const std::string& term) {
        return store.pool().read([&](Connection& db) {
            return db.fetchOne("SELECT doc FROM unit_vocab WHERE term = ?", {term})->get<std::int64_t>(0);
        });
    };
    // The reference counts are fixed first, so a failure further down points at the lookup and not
    // at the setup.
    ASSERT_EQ(vocabulary("zqmnk"), 13);
    ASSERT_EQ(vocabulary("zqfwk"), 4);
    ASSERT_EQ(vocabulary("zqonk"), 1);
    ASSERT_EQ(vocabulary("run"), 3);

    // Words of one term, one with a quote that its phrase must escape, one whose stem the index holds under
    // another spelling; a word of two terms, which counts its first; a word with a NUL; a word no unit holds.
    const std::vector<std::string> words{
        "zqmnk", "zqfwk", "\"zqfwk", "zqonk", "runs", "zqmnk-zqonk", std::string("zqonk\0", 6), "zqabsnt"};
    // In the order of the words above: the hyphenated word takes the 13 of its first term, not the
    // 1 of its second, and "runs" takes the 3 of its stem.
    const std::vector<std::int64_t> exact{13, 4, 4, 1, 3, 13, 1, 0};
    // Runs without a ceiling, with a negative and a zero one, and with values just below, at and
    // above the real counts.
    for (const std::optional<std::int64_t> ceiling :
         {std::optional<std::int64_t>(), std::optional<std::int64_t>(-5), std::optional<std::int64_t>(0),
          std::optional<std::int64_t>(1), std::optional<std::int64_t>(3), std::optional<std::int64_t>(12),
          std::optional<std::int64_t>(13), std::optional<std::int64_t>(100)}) {
        std::int64_t totalSeen = -1;
        IndexStore::CountCeiling cut;
        if (ceiling) {
            // The ceiling is a function of the total, so the total must be known before the words
            // are counted; totalSeen records what was passed.
            cut = [&](std::int64_t total) {
                totalSeen = total;
                return *ceiling;
            };
        }
        const auto found = store.documentFrequencies(words, cut);
        EXPECT_EQ(found.total, 14);
        if (ceiling) {
            EXPECT_EQ(totalSeen, 14);
        }
        // A count stops one past the ceiling, which is enough to tell that it was exceeded. With
        // ceiling 3 the limit is 4, so 13 becomes 4 while 3 stays exact; -5 is treated as 0 and
        // gives 1.
        const std::int64_t limit =
            ceiling ? std::max<std::int64_t>(*ceiling, 0) + 1 : std::numeric_limits<std::int64_t>::max();
        for (std::size_t i = 0; i < words.size(); ++i) {
            const std::int64_t expected = std::min(exact[i], limit);
            // A word without units has no entry at all, rather than an entry of zero.
            if (expected == 0) {
                EXPECT_FALSE(found.counts.contains(words[i])) << words[i];
            } else {
                EXPECT_EQ(found.counts.at(words[i]), expected)
                    << words[i] << " ceiling " << ceiling.value_or(-99);
            }
        }
    }
}

TEST_F(FullTextTest, DocumentFrequenciesFollowEveryCommit) {
    add("a", {"zqmnk", "zqmnk zqfwk"});
    // With this ceiling counts are exact up to 2, and 3 means more than 2.
    const IndexStore::CountCeiling ceiling = [](std::int64_t) { return 2; };
    const std::vector<std::string> words{"zqmnk", "zqfwk", "zqonk"};
    using Counts = std::unordered_map<std::string, std::int64_t>;
    EXPECT_EQ(store.documentFrequencies(words, ceiling).counts, (Counts{{"zqmnk", 2}, {"zqfwk", 1}}));
    // The same question again must give the same answer, whether it is counted anew or remembered.
    EXPECT_EQ(store.documentFrequencies(words, ceiling).counts, (Counts{{"zqmnk", 2}, {"zqfwk", 1}}));
    add("b", {"zqonk zqfwk zqmnk"});
    // The new unit holds all three words, so each count rises by one; anything remembered from
    // before the commit would show here.
    EXPECT_EQ(store.documentFrequencies(words, ceiling).counts,
              (Counts{{"zqmnk", 3}, {"zqfwk", 2}, {"zqonk", 1}}));
    // No word is in more than three units, so the counts without a ceiling are the same.
    EXPECT_EQ(store.documentFrequencies(words).counts, (Counts{{"zqmnk", 3}, {"zqfwk", 2}, {"zqonk", 1}}));
    // Emptying the store is a change as well, after which no word may keep its count.
    store.removeAll();
    EXPECT_TRUE(store.documentFrequencies(words, ceiling).counts.empty());
}

TEST(TextHit, EqualityAndHashingTreatBothZeros) {
    IndexStore::TextHit positive{1, 0.0}, negative{1, -0.0};
    EXPECT_EQ(positive, negative);
    // Equal values need equal hashes, although the two zeros differ in their sign bit.
    EXPECT_EQ(std::hash<IndexStore::TextHit>{}(positive), std::hash<IndexStore::TextHit>{}(negative));
}

}  // namespace
}  // namespace nimbret
