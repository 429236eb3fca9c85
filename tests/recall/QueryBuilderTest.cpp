#include "NimbretCore/recall/QueryBuilder.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbret {
namespace {

struct CleanCase {
    const char* name;
    std::string text;
    std::string cleaned;
};

TEST(QueryBuilderClean, RemovesQuotedHistoryAndSqueezesWhiteSpace) {
    const CleanCase cases[] = {
        {"empty", "", ""},
        {"mail history", "Lunch at noon?\n> earlier words\nSent from my phone\nOn Monday, Ann wrote:\nmore",
         "Lunch at noon?"},
        {"quoted and sent lines only drop themselves", "one\n  > quoted\nSent from my tablet\ntwo",
         "one\ntwo"},
        {"signature line", "body\n--\nAnn", "body"},
        {"signature with trailing space", "body\n-- \nAnn", "body"},
        {"original message", "reply\n-----Original Message-----\nold", "reply"},
        {"on without wrote is kept", "On the way\nhome", "On the way\nhome"},
        {"tests are case-sensitive",
         "sent from my phone\non Monday Ann wrote:", "sent from my phone\non Monday Ann wrote:"},
        {"spaces and tabs squeezed", "a \t  b\t\tc", "a b c"},
        {"three line feeds become two", "a\n\n\n\n\nb\n\nc", "a\n\nb\n\nc"},
        {"ends trimmed of white space and line breaks", "\n\n  a b \n\n", "a b"},
        {"kept lines stay untrimmed inside", "a\n   b", "a\n b"},
        {"carriage return line ends are one line", "> quoted\r\nsecond\r\nthird", ""},
        {"carriage return runs are not squeezed", "a\r\n\r\n\r\n\r\nb", "a\r\n\r\n\r\n\r\nb"},
    };
    for (const CleanCase& c : cases) {
        EXPECT_EQ(QueryBuilder::clean(c.text), c.cleaned) << c.name;
    }
}

TEST(QueryBuilderCleanTitle, CutsAppAndBrowserSuffixes) {
    struct Case {
        std::string title;
        std::string app;
        std::string cleaned;
    };
    const Case cases[] = {
        {"Plan \u2014 Pages", "Pages", "Plan"},
        {"Plan - Pages", "Pages", "Plan"},
        {"Plan \u2013 Pages", "Pages", "Plan"},
        {"Docs - Google Chrome", "Anything", "Docs"},
        {"Docs \u2014 Mozilla Firefox", "Firefox", "Docs"},
        {"Docs - Mozilla Firefox", "", "Docs"},
        {"Plan \u2014 ", "", "Plan"},
        {"Plan - Pages - Google Chrome", "Pages", "Plan - Pages"},
        {"Pages - Plan", "Pages", "Pages - Plan"},
        {"\t Plan  ", "Pages", "Plan"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(QueryBuilder::cleanTitle(c.title, c.app), c.cleaned) << c.title;
    }
}

TEST(QueryBuilderStopWords, HoldsTheEightySevenWords) {
    const auto& words = QueryBuilder::stopWords();
    EXPECT_EQ(words.size(), 87u);
    for (const char* word : {"this", "congrats", "wednesday", "untitled", "new"})
        EXPECT_TRUE(words.contains(word));
    for (const char* word : {"may", "This", "password"}) EXPECT_FALSE(words.contains(word));
}

}  // namespace
}  // namespace nimbret
