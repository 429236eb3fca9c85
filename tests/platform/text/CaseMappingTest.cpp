#include "platform/text/CaseMapping.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

TEST(CaseMapping, FullMappingsIndependentOfLocale) {
    struct Case {
        const char* text;
        const char* lower;
        const char* upper;
    };
    const Case cases[] = {
        {"Hello World", "hello world", "HELLO WORLD"},
        {"Stra\u00dfe", "stra\u00dfe", "STRASSE"},
        {"\u0130stanbul", "i\u0307stanbul", "\u0130STANBUL"},  // not the Turkish dotless mapping
        {"ODYSSEUS \u039f\u0394\u039f\u03a3", "odysseus \u03bf\u03b4\u03bf\u03c2",
         "ODYSSEUS \u039f\u0394\u039f\u03a3"},
        {"\u00c9T\u00c9", "\u00e9t\u00e9", "\u00c9T\u00c9"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowercased(c.text), c.lower) << c.text;
        EXPECT_EQ(uppercased(c.text), c.upper) << c.text;
    }
}

TEST(CaseMapping, IllFormedBytesReadAsReplacementCharacter) {
    EXPECT_EQ(lowercased("A\xFF\u00c9"), "a\uFFFD\u00e9");
    EXPECT_EQ(uppercased("a\xE2\x82"
                         "b"),
              "A\uFFFD"
              "B");
}

TEST(CaseMapping, CaseInsensitiveComparison) {
    EXPECT_TRUE(caseInsensitiveEqual("Ada@Example.com", "ada@example.COM"));
    EXPECT_TRUE(caseInsensitiveEqual("STRASSE", "stra\u00dfe"));
    EXPECT_TRUE(caseInsensitiveEqual("Caf\u00c9", "cafe\u0301"));  // composed and decomposed
    EXPECT_FALSE(caseInsensitiveEqual("Ada", "Adam"));
    EXPECT_TRUE(caseInsensitiveCompare("apple", "Banana") < 0);
    EXPECT_TRUE(caseInsensitiveCompare("Zebra", "apple") > 0);
}

}  // namespace
}  // namespace nimbret
