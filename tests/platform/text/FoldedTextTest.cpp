#include "platform/text/FoldedText.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbret {
namespace {

std::vector<std::string> hits(std::string_view text, std::string_view term) {
    std::vector<std::string> found;
    for (const TextRange& range : FoldedText(text).find(term)) found.emplace_back(range.of(text));
    return found;
}

TEST(FoldedTextTest, FindsTermsIgnoringCaseAndDiacriticsAsRangesOfTheOriginal) {
    struct Case {
        std::string text, term;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"Lunch at the CAFE, then café again", "Café", {"CAFE", "café"}},
        {"Crème brûlée", "creme BRULEE", {"Crème brûlée"}},
        // Decomposed accents fold like composed ones.
        {"Cre\u0300me", "crème", {"Cre\u0300me"}},
        // A hit must cover whole characters: "ß" folds to "ss", but one "s" of it is no hit.
        {"Straße", "STRASSE", {"Straße"}},
        {"ß", "s", {}},
        // Searching goes on after each hit, so hits do not overlap.
        {"aaaa", "aa", {"aa", "aa"}},
        {"emoji 😀 here", "😀", {"😀"}},
        {"anything", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(hits(c.text, c.term), c.expected) << c.text << " / " << c.term;
}

}  // namespace
}  // namespace nimbret
