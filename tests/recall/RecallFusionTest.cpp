/*
 * Merges ranked hit lists of the text, image and full-text searches into one candidate per item,
 * and checks the evidence kept about the hits. The tests store items through the fixture and then
 * write the hit lists by hand from the stored unit ids, so the rank of each hit is known. Items
 * must be stored before their hits are passed on, because the stages read units and items back
 * from the store. Unless a test changes the settings, a hit at rank r adds weight / (60 + r), with
 * weights 1.0 for text, 0.9 for images and 0.8 for full text.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "RecallFixture.h"
#include "platform/database/DatabaseError.h"

namespace nimbret {
namespace {

using testsupport::fileItem;

// Ranks with the fixture's `stages` by default; a test that needs other weights passes its own
// stages as `with`.
class RecallFusionTest : public testsupport::RecallFixture {
  protected:
    // The candidates of `hits` for an empty query and no exclusions.
    Recall::Candidates candidates(const Recall::Hits& hits, const Recall::Stages* with = nullptr) {
        return (with ? *with : stages).candidates(Query{}, hits, {});
    }

    // The default score of 0.5 has no influence on fusing, which goes by the place in the list. It
    // matters where a test looks at cosines and z-scores.
    static VectorIndex::Hit vectorHit(const Unit& unit, float score = 0.5f) { return {unit.id, score}; }
    static IndexStore::TextHit textHit(const Unit& unit) { return {unit.id, 1.0}; }
};

// Each id adds its share to the table entry of that id, which is created when the id is first met.
// The entries are compared by position, so the table must keep the order of first meeting and not
// sort by id or score.
TEST_F(RecallFusionTest, FusesByWeightedReciprocalRank) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> ids;
        double weight;
        std::vector<std::pair<std::int64_t, double>> fused;
    };
    // In the second case id 7 stands at ranks 1 and 3, which gives 0.8 / 61 + 0.8 / 63 in a single
    // entry ahead of id 8.
    const Case cases[] = {
        {"ranks from 1", {7, 8}, 1.0, {{7, 1.0 / 61}, {8, 1.0 / 62}}},
        {"a unit twice counts twice", {7, 8, 7}, 0.8, {{7, 0.8 / 61 + 0.8 / 63}, {8, 0.8 / 62}}},
        {"nothing for an empty list", {}, 1.0, {}},
    };
    for (const Case& c : cases) {
        Recall::FusedTable table;
        stages.fuse(c.ids, table, c.weight);
        ASSERT_EQ(table.entries().size(), c.fused.size()) << c.name;
        for (std::size_t i = 0; i < c.fused.size(); ++i) {
            EXPECT_EQ(table.entries()[i].first, c.fused[i].first) << c.name;
            EXPECT_DOUBLE_EQ(table.entries()[i].second, c.fused[i].second) << c.name;
        }
    }
    // Contributions of several lists add up on the entry that exists.
    Recall::FusedTable table;
    stages.fuse(std::vector<std::int64_t>{5}, table, 1.0);
    // Id 5 is first in the earlier list and second in this one, so it ends at 1 / 61 + 0.9 / 62,
    // while 6 starts a new entry with 0.9 / 61.
    stages.fuse(std::vector<std::int64_t>{6, 5}, table, 0.9);
    EXPECT_DOUBLE_EQ(table[5], 1.0 / 61 + 0.9 / 62);
    EXPECT_DOUBLE_EQ(table[6], 0.9 / 61);
}

TEST_F(RecallFusionTest, OneCandidatePerItemFromTheFusedLists) {
    const Unit both = addText(fileItem("/d/both.txt"), "alpha");
    const Unit picture = add(fileItem("/d/photo.png", ItemKind::image), {imageUnit()}).front();
    const Unit second = addText(fileItem("/d/second.txt"), "beta");
    // `both` leads the text list and the full-text list, `second` is at rank 2 of the text list,
    // and `picture` leads the image list. Ranks start anew in each list.
    const auto out = candidates({.text = {vectorHit(both), vectorHit(second)},
                                 .image = {vectorHit(picture)},
                                 .fullText = {textHit(both)}});
    ASSERT_EQ(out.table.size(), 3u);
    // In the order units were first met: text hits, then image hits.
    EXPECT_EQ(out.table[0].unit, both);
    EXPECT_EQ(out.table[0].item.path, "/d/both.txt");
    EXPECT_DOUBLE_EQ(out.table[0].fused, 1.0 / 61 + 0.8 / 61);
    EXPECT_EQ(out.table[1].unit, second);
    EXPECT_DOUBLE_EQ(out.table[1].fused, 1.0 / 62);
    EXPECT_EQ(out.table[2].unit, picture);
    EXPECT_DOUBLE_EQ(out.table[2].fused, 0.9 / 61);
    // The bonus comes from further units of the same item, and here each item has one unit.
    for (const auto& candidate : out.table) EXPECT_EQ(candidate.extra, 0) << candidate.item.path;
}

// Three units of one item are found, and they must end in a single candidate. The unit with the
// highest fused score represents the item, and a tenth of the sum of the other fused scores
// becomes `extra`.
TEST_F(RecallFusionTest, AnItemKeepsItsBestUnitAndABonusForTheOthers) {
    const auto units = add(
        fileItem("/d/deck.pdf", ItemKind::pdf),
        {textUnit("one", Locator::page(1)), textUnit("two", Locator::page(2)), imageUnit(Locator::page(3))});
    const Unit& text = units[0];
    const Unit& fullText = units[1];
    const Unit& image = units[2];
    // With rrfK 0 each list's first hit contributes exactly its weight, so the three units get the weights as
    // fused scores and are met in the order text, image, full text.
    struct Case {
        double text, image, fullText;
        const Unit* best;
        double extra;
    };
    // In the first case the others sum to 0.01 + 0.02 = 0.03, a tenth of which is 0.003. In the
    // last, the equal rival counts among the others: 0.03 + 0.01 = 0.04 gives 0.004.
    const Case cases[] = {
        {0.01, 0.02, 0.03, &fullText, 0.003},  // rising: every later unit takes over
        {0.03, 0.02, 0.01, &text, 0.003},      // falling: the first stays
        {0.02, 0.03, 0.01, &image, 0.003},     // the middle one is best
        {0.03, 0.03, 0.01, &text, 0.004},      // of two equal best units the first met stays
    };
    for (const Case& c : cases) {
        // The settings differ per case, so each case ranks with its own recall; the units still
        // come from the fixture's store.
        const Recall weighted = recall.rankingWith(RankingSettings{
            .rrfK = 0, .textWeight = c.text, .imageWeight = c.image, .fullTextWeight = c.fullText});
        const Recall::Stages weighing(weighted);
        const auto out = candidates(
            {.text = {vectorHit(text)}, .image = {vectorHit(image)}, .fullText = {textHit(fullText)}},
            &weighing);
        ASSERT_EQ(out.table.size(), 1u);
        EXPECT_EQ(out.table[0].unit.id, c.best->id) << c.text << " " << c.image << " " << c.fullText;
        EXPECT_DOUBLE_EQ(out.table[0].fused, 0.03);
        // Compared with a tolerance, since adding and scaling decimal fractions may round
        // differently from the literal.
        EXPECT_NEAR(out.table[0].extra, c.extra, 1e-15);
        EXPECT_NEAR(out.table[0].aggregate(), 0.03 + c.extra, 1e-15);
    }
}

// The aggregate is the fused score plus the bonus, where the bonus counts for at most half the
// fused score. Many weak units therefore cannot lift an item beyond one and a half times its best
// unit.
TEST_F(RecallFusionTest, TheBonusOfOtherUnitsStopsAtHalfTheBestScore) {
    struct Case {
        double fused, extra, aggregate;
    };
    // Seven other units of 0.025 give 0.0175, more than half of 0.03.
    const Case cases[] = {{0.03, 0.003, 0.033}, {0.03, 0.0175, 0.045}, {0.03, 0.015, 0.045}, {0.02, 0, 0.02}};
    // For 0.03 with a bonus of 0.0175 the limit of 0.015 applies and the aggregate is 0.045. A
    // bonus of exactly 0.015 gives the same, and one of 0.003 is below the limit and added whole.
    for (const Case& c : cases) {
        EXPECT_NEAR((Recall::Candidate{Item{}, Unit{}, c.fused, c.extra}.aggregate()), c.aggregate, 1e-15)
            << c.fused << " " << c.extra;
    }
}

TEST_F(RecallFusionTest, UnitsAndItemsGoneSinceTheSearchGiveNoCandidate) {
    const Unit kept = addText(fileItem("/d/kept.txt"), "kept");
    const Unit removed = addText(fileItem("/d/removed.txt"), "removed");
    // The item is removed after its unit was taken, so the hits below still carry an id that the
    // store can no longer resolve.
    store->remove(std::vector<std::int64_t>{removed.itemID});
    // The text list holds an id without a stored unit at rank 1, the removed unit at rank 2 and
    // `kept` at rank 3. Missing units are skipped after ranking, so the survivor does not move up.
    const auto out = candidates(
        {.text = {{424242, 0.9f}, vectorHit(removed), vectorHit(kept)}, .fullText = {{removed.id, 1.0}}});
    ASSERT_EQ(out.table.size(), 1u);
    EXPECT_EQ(out.table[0].unit, kept);
    // Its rank still counts the hits before it.
    EXPECT_DOUBLE_EQ(out.table[0].fused, 1.0 / 63);
    // A full-text hit whose unit is gone names no place.
    EXPECT_TRUE(out.evidence.fullTextKeys.empty());

    // With nothing left to resolve, the result is an empty table and not an error.
    store->remove(std::vector<std::int64_t>{kept.itemID});
    EXPECT_TRUE(candidates({.text = {vectorHit(kept)}}).table.empty());
}

// Mean and deviation put the scores of one search on a common scale. Fewer than two values have no
// spread to measure, so the deviation is 1, and from two values on it is at least 0.01, which
// keeps a division by it from blowing up tiny differences.
TEST_F(RecallFusionTest, StatisticsOfTheScores) {
    struct Case {
        std::vector<double> values;
        Recall::Statistics statistics;
    };
    // For 0.5 and 0.51 the sample deviation is about 0.007, so the floor of 0.01 takes its place.
    // For 0.2 and 0.4 the squared distances add up to 0.02, divided by n - 1 = 1.
    const Case cases[] = {
        {{}, {0, 1}},
        {{0.7}, {0.7, 1}},
        {{0.5, 0.5}, {0.5, 0.01}},     // no spread: the floor
        {{1, 2, 3}, {2, 1}},           // the sample deviation (n - 1)
        {{0.5, 0.51}, {0.505, 0.01}},  // below the floor
        {{0.2, 0.4}, {0.3, std::sqrt(0.02)}},
    };
    for (const Case& c : cases) {
        const auto statistics = Recall::Stages::meanAndDeviation(c.values);
        EXPECT_DOUBLE_EQ(statistics.mean, c.statistics.mean) << ::testing::PrintToString(c.values);
        EXPECT_DOUBLE_EQ(statistics.deviation, c.statistics.deviation) << ::testing::PrintToString(c.values);
    }
}

// Cosine and z-score come from a unit's own vector hit and are 0 without one. Agreement also needs
// a vector hit of the unit itself, together with a full-text hit at the same place, meaning the
// same page or chunk of the same item.
TEST_F(RecallFusionTest, EvidenceOfAUnit) {
    // Page 2 has both a text unit and an image unit, so two different units share one place.
    const auto deck = add(fileItem("/d/deck.pdf", ItemKind::pdf),
                          {textUnit("page text", Locator::page(2)), imageUnit(Locator::page(2)),
                           textUnit("other page", Locator::page(3))});
    const Unit& pageText = deck[0];
    const Unit& pageImage = deck[1];
    const Unit& otherPage = deck[2];
    const Unit note = addText(fileItem("/d/note.txt"), "note");
    const Unit onlyFullText = addText(fileItem("/d/words.txt"), "words");
    // Scores that single precision holds exactly.
    const auto out = candidates({.text = {vectorHit(note, 0.75f), vectorHit(otherPage, 0.5f)},
                                 .image = {vectorHit(pageImage, 0.25f)},
                                 .fullText = {textHit(pageText), textHit(onlyFullText), textHit(note)}});
    const Recall::Evidence& evidence = out.evidence;
    // The scores 0.75 and 0.5 have the mean 0.625 and each lies 0.125 from it; with n - 1 = 1 the
    // deviation is the root of the two squares added.
    const double textDeviation = std::sqrt(0.125 * 0.125 * 2);
    EXPECT_EQ(evidence.text, (Recall::Statistics{0.625, textDeviation}));
    EXPECT_EQ(evidence.image, (Recall::Statistics{0.25, 1}));
    struct Case {
        const char* name;
        const Unit* unit;
        double cosine;
        double zScore;
        bool agreement;
    };
    const Case cases[] = {
        {"found by both searches", &note, 0.75, 0.125 / textDeviation, true},
        {"vector hit alone", &otherPage, 0.5, -0.125 / textDeviation, false},
        // The full-text search found the text of the page whose picture the vector search found; a single
        // image hit is its kind's mean.
        {"image of a place the full text found", &pageImage, 0.25, 0, true},
        {"full-text hit alone", &onlyFullText, 0, 0, false},
        {"full-text hit whose place only an image hit shares", &pageText, 0, 0, false},
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(evidence.cosine(*c.unit), c.cosine) << c.name;
        EXPECT_DOUBLE_EQ(evidence.zScore(*c.unit), c.zScore) << c.name;
        EXPECT_EQ(evidence.agreement(*c.unit), c.agreement) << c.name;
    }
    // The keys name places by item id and locator, "p2" for page 2 and "c0" for chunk 0. Page 3 is
    // absent because the full-text list has no hit there.
    EXPECT_EQ(evidence.fullTextKeys,
              (std::set<std::pair<std::string, std::string>>{{std::to_string(pageText.itemID), "p2"},
                                                             {std::to_string(onlyFullText.itemID), "c0"},
                                                             {std::to_string(note.itemID), "c0"}}));
}

TEST_F(RecallFusionTest, NeverShownAndExcludedItemsAreRead) {
    const Unit a = addText(fileItem("/d/a.txt"), "a");
    const Unit b = addText(fileItem("/d/b.txt"), "b");
    store->setNeverShow(b.itemID, true);
    // The list names one item twice and holds 99, which no hit belongs to. The resulting set drops
    // the repetition and keeps 99.
    const std::vector<std::int64_t> exclude{a.itemID, 99, a.itemID};
    const auto out = stages.candidates(Query{}, {.text = {vectorHit(a), vectorHit(b)}}, exclude);
    // Filtering is left to scoring: both stay candidates.
    EXPECT_EQ(out.table.size(), 2u);
    EXPECT_EQ(out.neverShown, (std::unordered_set<std::int64_t>{b.itemID}));
    EXPECT_EQ(out.excluded, (std::unordered_set<std::int64_t>{a.itemID, 99}));
}

// Evidence for a focus query is built from the hits of that query alone. A unit outside them gets
// 0 for cosine and z-score, even though it is in the store.
TEST_F(RecallFusionTest, FocusEvidenceJudgesOnlyByTheFocusHits) {
    const Unit first = addText(fileItem("/d/first.txt"), "first");
    const Unit focused = addText(fileItem("/d/focused.txt"), "focused");
    Query focusQuery;
    focusQuery.dense = "the focused text";
    const auto focus = stages.focusEvidence(
        focusQuery, {.text = {vectorHit(focused, 0.9f)}, .fullText = {textHit(focused), {424242, 1.0}}});
    EXPECT_EQ(focus.query, focusQuery);
    EXPECT_EQ(focus.cosine(first), 0);
    EXPECT_EQ(focus.zScore(first), 0);
    // The expected value is the float 0.9f widened to double, because the score is kept in single
    // precision and differs from the double 0.9.
    EXPECT_DOUBLE_EQ(focus.cosine(focused), 0.9f);
    EXPECT_TRUE(focus.agreement(focused));
    // The full-text hit with the unknown id adds no key.
    EXPECT_EQ(focus.fullTextKeys.size(), 1u);
}

// A unit that is gone is skipped quietly, but a read that fails must reach the caller. Otherwise a
// broken database would look like a search without results.
TEST_F(RecallFusionTest, AFailingStoreReadFailsTheFusion) {
    const Unit a = addText(fileItem("/d/a.txt"), "a");
    store->pool().write([](db::Connection& db) { db.execute("DROP TABLE unit"); });
    EXPECT_THROW(candidates({.text = {vectorHit(a)}}), db::DatabaseError);
    EXPECT_THROW(stages.focusEvidence(Query{}, {.fullText = {textHit(a)}}), db::DatabaseError);
}

}  // namespace
}  // namespace nimbret
