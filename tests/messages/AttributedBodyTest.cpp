/*
 * Feeds handmade, generated and random blobs to AttributedBody::string. Small blobs are joined
 * from bytes, marker and operator+; fuller ones come from attributedBody. They all go through
 * decodeGuarded, so each case also checks for reads past the end, whatever text it expects.
 */
#include "messages/AttributedBody.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "AttributedBodies.h"
#include "GuardedBytes.h"

namespace nimbret {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

Bytes operator+(Bytes left, const Bytes& right) {
    left.insert(left.end(), right.begin(), right.end());
    return left;
}

// Decodes from a copy that ends at an inaccessible page: any read past the end crashes.
std::optional<std::string> decodeGuarded(const Bytes& blob) {
    testsupport::GuardedBytes guarded(blob);
    return AttributedBody::string(guarded.span());
}

// This is the class name; in the case names below, "marker" means the 0x2B byte that follows it.
const Bytes marker = bytes("NSString");

TEST(AttributedBody, MalformedBlobsGiveNoText) {
    // The length is taken from the first 0x2B after the class name. 0x80 and 0xFF are not length
    // forms, and a bad length ends the search, even where "2B 02 hi" further on would decode by
    // itself.
    struct Case {
        const char* name;
        Bytes blob;
    } cases[] = {
        {"empty", {}},
        {"no class name", bytes("streamtyped+\x05Hello")},
        {"ends with the class name", bytes("abc") + marker},
        {"no marker after the class name", marker + bytes("\x01\x94\x84\x01")},
        {"marker is the last byte", marker + Bytes{0x2B}},
        {"0x80 length", marker + Bytes{0x2B, 0x80, 'a'}},
        {"0xFF length", marker + Bytes{0x2B, 0xFF, 'a'}},
        {"zero length", marker + Bytes{0x2B, 0x00, 'a'}},
        {"zero 16-bit length", marker + Bytes{0x2B, 0x81, 0x00, 0x00, 'a'}},
        {"length past the end", marker + Bytes{0x2B, 0x06} + bytes("Hello")},
        {"16-bit length cut short", marker + Bytes{0x2B, 0x81, 0x05}},
        {"32-bit length cut short", marker + Bytes{0x2B, 0x82, 0x05, 0x00, 0x00}},
        {"huge 32-bit length", marker + Bytes{0x2B, 0x82, 0xFF, 0xFF, 0xFF, 0xFF} + bytes("Hello")},
        {"marker only before the class name", Bytes{0x2B, 0x05} + bytes("Hello") + marker},
        {"bad length is not searched past", marker + Bytes{0x2B, 0x80, 0x2B, 0x02} + bytes("hi")},
        {"partial class name", bytes("NSStrin+\x02hi")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decodeGuarded(c.blob), std::nullopt) << c.name;
    }
}

TEST(AttributedBody, ReadsEveryLengthForm) {
    EXPECT_EQ(decodeGuarded(marker + Bytes{0x2B, 0x05} + bytes("Hello")), "Hello");
    // The 0x2B before the class name is followed by a length that would fit, yet it is passed
    // over.
    EXPECT_EQ(decodeGuarded(bytes("x+\x01y") + marker + Bytes{0x2B, 0x02} + bytes("hi")), "hi");

    const std::string long300(300, 'q');
    // 300 is 0x012C, stored low byte first: 2C 01, or 2C 01 00 00 in the 32-bit form.
    EXPECT_EQ(decodeGuarded(marker + Bytes{0x2B, 0x81, 0x2C, 0x01} + bytes(long300)), long300);
    EXPECT_EQ(decodeGuarded(marker + Bytes{0x2B, 0x82, 0x2C, 0x01, 0x00, 0x00} + bytes(long300)), long300);
    // Bytes after the text are not part of it.
    EXPECT_EQ(decodeGuarded(marker + Bytes{0x2B, 0x02} + bytes("hi there")), "hi");

    // Lengths count UTF-8 bytes: the emoji takes four, so this text has length 16, not 13.
    const std::string text = "Lunch at 1? \xF0\x9F\x8D\x95";
    EXPECT_EQ(decodeGuarded(testsupport::attributedBody(text)), text);
    EXPECT_EQ(decodeGuarded(testsupport::attributedBody(text, 0x81)), text);
    EXPECT_EQ(decodeGuarded(testsupport::attributedBody(text, 0x82)), text);
    // 70000 is over 0xFFFF, so the builder turns to the 32-bit form by itself.
    const std::string large(70000, 'z');
    EXPECT_EQ(decodeGuarded(testsupport::attributedBody(large)), large);
}

TEST(AttributedBody, InvalidUTF8IsReplaced) {
    // 0xFF and the lone lead byte 0xC3 each become one U+FFFD, and the b after them is kept. The
    // expected literal is split because "\xBDb" would be read as one longer hex escape.
    EXPECT_EQ(decodeGuarded(marker + Bytes{0x2B, 0x04, 'a', 0xFF, 0xC3, 'b'}),
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");
    // A sequence cut by the end of the text.
    EXPECT_EQ(decodeGuarded(marker + Bytes{0x2B, 0x02, 'a', 0xE2, 0x82, 0xAC}), "a\xEF\xBF\xBD");
}

TEST(AttributedBody, EveryTruncationOfABodyGivesNoTextOrTheWholeText) {
    const std::string text = "See you at the station";
    const Bytes body = testsupport::attributedBody(text, 0x81);
    // The offset just past the text's last byte: anything shorter cuts the text.
    const std::size_t textEnd =
        std::search(body.begin(), body.end(), text.begin(), text.end()) - body.begin() + text.size();
    // The cuts run from nothing to the full body. Losing the bytes after the text must not matter,
    // as the length alone says where the text ends.
    for (std::size_t size = 0; size <= body.size(); ++size) {
        auto decoded = decodeGuarded(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(size)));
        if (size < textEnd) {
            EXPECT_EQ(decoded, std::nullopt) << size;
        } else {
            EXPECT_EQ(decoded, text) << size;
        }
    }
}

// A stray read past the end would hit the guard page and crash.
TEST(AttributedBody, RandomBytesNeverReadPastTheEnd) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 random(20240531);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<std::size_t> size(0, 24);
    for (int round = 0; round < 3000; ++round) {
        // A marker with a random tail, where a stray length claims more than what is there.
        Bytes blob = marker + Bytes{0x2B};
        // Zero is included, which leaves 0x2B as the last byte with no length after it.
        const std::size_t tail = size(random);
        for (std::size_t i = 0; i < tail; ++i) blob.push_back(static_cast<std::uint8_t>(byte(random)));
        (void)decodeGuarded(blob);
    }
}

}  // namespace
}  // namespace nimbret
