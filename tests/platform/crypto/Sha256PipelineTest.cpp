/*
 * Checks that hashing through a pipeline of blocks gives the same digest as hashing the whole text
 * at once, and that a pipeline can be destroyed without finish.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/crypto/Sha256Pipeline.h"

namespace nimbret {
namespace {

std::string bytes(std::size_t size) {
    std::string text(size, '\0');
    // The i / 977 term breaks the repetition every 256 bytes that i * 131 alone would have: byte
    // 1024 is 1 while byte 0 is 0. Blocks hashed out of order therefore change the digest.
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    return text;
}

TEST(Sha256PipelineTest, GivesTheDigestOfAllBytesInOrderHoweverTheyAreSplit) {
    struct Case {
        std::size_t size;
        std::size_t piece;  // bytes per update
    };
    // Block size 1000 with at most 2 blocks waiting, so the producer also waits for the hashing job.
    for (auto [size, piece] : {Case{0, 1}, Case{999, 999}, Case{1000, 1000}, Case{1001, 7},
                               Case{25'000, 3000}, Case{25'000, 25'000}, Case{64'000, 1}}) {
        const auto text = bytes(size);
        Sha256Pipeline pipeline(1000, 2);
        // Size 0 makes no update at all, so finish must work alone. The last piece is cut to what
        // remains: 25,000 in pieces of 3000 ends with 1000.
        for (std::size_t at = 0; at < size; at += piece)
            pipeline.update(text.data() + at, std::min(piece, size - at));
        EXPECT_EQ(pipeline.finish(), Sha256::of(text)) << size << " in pieces of " << piece;
    }
}

TEST(Sha256PipelineTest, AnUnfinishedPipelineStopsWhenDestroyed) {
    const auto text = bytes(100'000);
    for (int i = 0; i < 20; ++i) {
        Sha256Pipeline pipeline(1024, 4);
        pipeline.update(text.data(), text.size());
    }
    SUCCEED();
}

}  // namespace
}  // namespace nimbret
