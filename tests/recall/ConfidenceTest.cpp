/*
 * Checks the confidence estimate as a logistic function of a weighted sum of features. Each row
 * changes a neutral set of features and gives the sum it should lead to, which the loop turns into
 * a probability and compares with the estimate.
 */
#include "NimbretCore/recall/Confidence.h"

#include <gtest/gtest.h>

#include <cmath>

namespace nimbret {
namespace {

// Features of a unit nobody would pick: no vector evidence, nothing shared, half forgotten.
Features plain() {
    return Features{.cosine = 0.5, .zScore = 0, .forgotten = 0.5, .novelty = 1};
}

template <class Change>
Features with(Change change) {
    // Each change works on its own copy, so the rows do not affect one another.
    Features f = plain();
    change(f);
    return f;
}

TEST(ConfidenceTest, LogisticOverTheFeatures) {
    struct Case {
        const char* name;
        Features features;
        double logit;
    };
    // The sums start from the -6.5 of plain(). The standard score counts 1.1 a point: at 4.5 it
    // adds 4.95, recall intent adds the 0.5 above 4, and -6.5 + 4.95 + 0.5 gives -1.05.
    const Case cases[] = {
        {"nothing for it", plain(), -6.5},
        {"strong on every count", with([](Features& f) {
             f.zScore = 6, f.cosine = 0.72, f.agreement = true, f.entityHit = true, f.forgotten = 1;
         }),
         3.0},
        {"the standard score is capped at 6", with([](Features& f) { f.zScore = 10; }), 0.1},
        {"recall intent adds at most 1", with([](Features& f) { f.zScore = 10, f.recallIntent = true; }),
         1.1},
        {"recall intent adds what the score has above 4",
         with([](Features& f) { f.zScore = 4.5, f.recallIntent = true; }), -1.05},
        {"recall intent adds nothing at 4", with([](Features& f) { f.zScore = 4, f.recallIntent = true; }),
         -2.1},
        {"a cosine at the threshold adds nothing", with([](Features& f) { f.cosine = 0.62; }), -6.5},
        {"a novelty penalty of 0.6", with([](Features& f) { f.novelty = 0.6; }), -7.1},
        {"a novelty penalty of 0.3 costs the same", with([](Features& f) { f.novelty = 0.3; }), -7.1},
        {"a fresh item", with([](Features& f) { f.forgotten = 0; }), -6.7},
        {"a negative standard score", with([](Features& f) { f.zScore = -2; }), -8.7},
    };
    for (const Case& c : cases) {
        EXPECT_NEAR(Confidence::estimate(c.features), 1 / (1 + std::exp(-c.logit)), 1e-12) << c.name;
    }
    EXPECT_NEAR(Confidence::estimate(plain()), 0.0015, 0.0001);
    // Reads the strong row by its index, so that row must stay second in the table.
    EXPECT_NEAR(Confidence::estimate(cases[1].features), 0.95, 0.01);
}

}  // namespace
}  // namespace nimbret
