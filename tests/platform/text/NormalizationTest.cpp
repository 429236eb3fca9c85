#include "platform/text/Normalization.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

TEST(Normalization, CanonicallyEquivalentTextsShareOneForm) {
    const std::string composed = "caf\xc3\xa9";     // é as one code point
    const std::string decomposed = "cafe\xcc\x81";  // e + combining acute accent
    EXPECT_EQ(nfcNormalized(decomposed), composed);
    EXPECT_EQ(nfcNormalized(composed), composed);
    EXPECT_TRUE(canonicallyEquivalent(composed, decomposed));
    EXPECT_TRUE(canonicallyEquivalent("\xe2\x84\xaa", "K"));  // KELVIN SIGN is canonically "K"
    EXPECT_FALSE(canonicallyEquivalent("cafe", composed));
    EXPECT_FALSE(canonicallyEquivalent("pull", "Pull"));
    EXPECT_TRUE(canonicallyEquivalent("", ""));
    // Combining marks of different classes in either order are one text.
    EXPECT_TRUE(canonicallyEquivalent("a\xcc\x81\xcc\xa3", "a\xcc\xa3\xcc\x81"));
}

TEST(Normalization, InvalidUTF8EqualsOnlyItself) {
    const std::string broken = "ab\xff";
    EXPECT_EQ(nfcNormalized(broken), broken);
    EXPECT_TRUE(canonicallyEquivalent(broken, broken));
    EXPECT_FALSE(canonicallyEquivalent(broken, "ab\xef\xbf\xbd"));  // not its replacement character
}

}  // namespace
}  // namespace nimbret
