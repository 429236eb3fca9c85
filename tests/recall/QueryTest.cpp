/*
 * Checks how a Query turns its term lists into a full-text expression and into lowercase word
 * lists for matching. Plain tests compare the derived strings and lists directly. The fixture then
 * runs such expressions against an index store in a temporary folder, filled one unit per item,
 * and compares the ids found, so the quoting is tested by its effect as well as its spelling.
 */
#include "NimbretCore/recall/Query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "NimbretCore/store/IndexStore.h"
#include "store/StoreTestSupport.h"

namespace nimbret {
namespace {

using Words = std::vector<std::string>;

// Fills Query by position. The four lists share one type, so a changed member order in Query would
// still compile here and put words in the wrong list.
Query terms(Words entities, Words contextEntities = {}, Words identifiers = {}, Words rareTerms = {}) {
    return Query{
        "",   std::move(entities), std::move(contextEntities), std::move(identifiers), std::move(rareTerms),
        false};
}

TEST(QueryFullText, QuotesSortsAndDeduplicatesTerms) {
    struct Case {
        const char* name;
        Query query;
        std::string expression;
    };
    // In the last row both spellings of Café count as one term and the first one given is kept. It
    // sorts by its composed é, U+00E9, which comes after the z of Cafz; sorted as written, with a
    // plain e, it would come first.
    const Case cases[] = {
        {"no terms", terms({}), ""},
        {"an entity and a rare term", terms({"Zephyr"}, {}, {}, {"gasket"}), R"("Zephyr" OR "gasket")"},
        {"one-character terms are dropped", terms({"Q"}, {}, {}, {" x\t"}), ""},
        {"quotes become spaces, then spaces and tabs are trimmed", terms({}, {}, {"\"INV-2041\"", "a\"b"}),
         R"("INV-2041" OR "a b")"},
        {"a lone quote is no term", terms({"\""}, {"\" \""}), ""},
        {"terms of every list, sorted by code points, each once",
         terms({"Ada", "ada"}, {"Zoe", "Ada"}, {"555 0100"}, {"\u00e9clair", "ada"}),
         "\"555 0100\" OR \"Ada\" OR \"Zoe\" OR \"ada\" OR \"\u00e9clair\""},
        {"canonically equivalent terms count once and sort composed",
         terms({"Cafe\u0301", "Caf\u00e9", "Cafz"}), "\"Cafz\" OR \"Cafe\u0301\""},
    };
    for (const Case& c : cases) EXPECT_EQ(c.query.fullText(), c.expression) << c.name;
}

TEST(QueryMatchable, LowercasesAndKeepsTermsOfThreeCharactersOrMore) {
    const Query query = terms({"Ada Lovelace", "Al", "ADA LOVELACE"}, {"Zoë", "Bo", "\u00c9mile"},
                              {"INV-2041", "x@y.io"}, {"gasket"});
    // Duplicates survive here, unlike in the full-text expression, and the rare term gasket is
    // left out.
    EXPECT_EQ(query.matchable(), (Words{"ada lovelace", "ada lovelace", "inv-2041", "x@y.io"}));
    // Length is counted in characters: Zoë passes with three, Bo fails with two.
    EXPECT_EQ(query.contextMatchable(), (Words{"zoë", "\u00e9mile"}));
    EXPECT_TRUE(Query{}.matchable().empty());
}

// The expression runs in a real index store whatever the words hold, and matches them as text.
class QueryFullTextStoreTest : public ::testing::Test {
  protected:
    testsupport::TemporaryFolder folder;
    // Declared after the folder, so the store is destroyed before the folder it lives in.
    IndexStore store{folder.url("index.sqlite")};

    std::int64_t add(const std::string& text) {
        // The running number gives each text its own path and so its own item.
        const auto id = store.record(testsupport::fileItem("/q/" + std::to_string(next++)), "s").id;
        const auto added =
            store
                .replaceUnits(id, "untitled", {{Unit{0, 0, UnitKind::text, Locator::chunk(0), text}, {0.0f}}},
                              "s")
                .added;
        return added.at(0).id;
    }
    std::vector<std::int64_t> hits(const Query& query) {
        std::vector<std::int64_t> out;
        for (const auto& hit : store.fullText(query.fullText(), 50)) out.push_back(hit.unitID);
        std::sort(out.begin(), out.end());
        return out;
    }
    int next = 0;
};

TEST_F(QueryFullTextStoreTest, SyntaxWordsAreMatchedAsText) {
    const auto nearLake = add("we camped near the lake");
    const auto saltAndPepper = add("salt and pepper");
    const auto titleX = add("the title x marks the spot");
    const auto notOr = add("to be or not to be");
    const auto columns = add("text colon rank");
    // No row expects this unit, so an expression that matches too much fails.
    add("nothing of the sort");
    struct Case {
        Words words;
        std::vector<std::int64_t> units;
    };
    // Quoting makes a phrase of each term: "NEAR(" finds the word near, while "sal*" does not
    // reach salt as a prefix would. The explicit length 8 keeps the text after the embedded null.
    const Case cases[] = {
        {{"NEAR("}, {nearLake}},
        {{"NEAR(lake salt, 2)"}, {}},
        {{"*"}, {}},
        {{"sal*"}, {}},
        {{"AND"}, {saltAndPepper}},
        {{"\""}, {}},
        {{"\"pepper"}, {saltAndPepper}},
        {{"title:x"}, {titleX}},
        {{"{text}: colon"}, {columns}},
        {{"OR", "NOT"}, {notOr}},
        {{"- ^ + ( ) : ,"}, {}},
        {{std::string("near\0the", 8)}, {nearLake}},
        {{"NEAR(", "AND", "title:x", "*", "\"", "OR"}, {nearLake, saltAndPepper, titleX, notOr}},
    };
    for (const Case& c : cases) {
        const Query query = terms(c.words);
        SCOPED_TRACE(query.fullText());
        std::vector<std::int64_t> expected = c.units;
        // Both sides are sorted because the test is about which units match, not their rank.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(hits(query), expected);
    }
}

}  // namespace
}  // namespace nimbret
