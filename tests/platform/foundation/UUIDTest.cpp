/*
 * Checks that default-constructed UUIDs are distinct and survive text and back, and that parse
 * refuses malformed text.
 */
#include "platform/foundation/UUID.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace nimbret {
namespace {

TEST(UUID, RandomIdentifiersAreVersion4AndRoundTrip) {
    std::unordered_set<UUID> seen;
    for (int i = 0; i < 100; ++i) {
        UUID id;
        auto text = id.string();
        // Index 14 follows eight digits, a hyphen, four digits and another hyphen, where the
        // version digit stands.
        EXPECT_EQ(text[14], '4');
        EXPECT_EQ(UUID::parse(text), id);
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

TEST(UUID, ParseRejectsMalformedTexts) {
    // The second text keeps the full length but has its first hyphen one place late.
    for (const char* bad : {"", "0F8FAD5B-D9CB-469F-A165-70867728950", "0F8FAD5BD-9CB-469F-A165-70867728950E",
                            "0F8FAD5B-D9CB-469F-A165-70867728950G", "0F8FAD5B_D9CB_469F_A165_70867728950E"}) {
        EXPECT_FALSE(UUID::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace nimbret
