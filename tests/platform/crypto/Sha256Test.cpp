/*
 * Checks the SHA-256 digest against published values, then uses the one-shot form as the reference
 * for hashing in updates and from a file. Failures to read must arrive as a FileError, never as a
 * digest of the part that was read.
 */
#include "platform/crypto/Sha256.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "platform/files/FileError.h"
#include "support/FaultyFileSystem.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hexDigest(Sha256::of("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexDigest(Sha256::of("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, IncrementalEqualsOneShot) {
    std::string data(5000, 'x');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31);
    Sha256 hash;
    // The updates take 1, 4095 and 904 bytes. The first leaves one of SHA-256's 64-byte blocks
    // partly filled, so the second must continue it rather than start a new one.
    hash.update(std::string_view(data).substr(0, 1));
    hash.update(std::string_view(data).substr(1, 4095));
    hash.update(std::string_view(data).substr(4096));
    EXPECT_EQ(hash.finish(), Sha256::of(data));
}

TEST(Sha256, FileDigestReadsInPiecesAndPassesReadFailuresOn) {
    testsupport::TemporaryFolder folder;
    std::string data(10'000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before it is hashed.
    std::ofstream(folder / "weights", std::ios::binary) << data;
    // With 4096 the file is read as 4096, 4096 and 1808 bytes; with 1 << 20 a single piece is
    // larger than the whole file.
    for (std::size_t piece : {1, 4096, 1 << 20})
        EXPECT_EQ(Sha256::ofFile(folder / "weights", piece), Sha256::of(data));

    files::FaultyFileSystem disk;
    disk.failReading(folder / "weights", EIO, 5000);
    EXPECT_THROW(Sha256::ofFile(folder / "weights", 4096, disk), files::FileError);
    EXPECT_THROW(Sha256::ofFile(folder / "absent", 4096), files::FileError);
}

TEST(Sha256, HexStringGivesTwoLowercaseDigitsPerByte) {
    // The braces zero all 32 bytes, so the ones not set below must come out as "00", with the
    // leading zero kept.
    Sha256Digest digest{};
    digest[0] = 0x0A;
    digest[31] = 0xFF;
    auto parts = hexString(digest);
    ASSERT_EQ(parts.size(), 32u);
    EXPECT_EQ(parts[0], "0a");
    EXPECT_EQ(parts[1], "00");
    EXPECT_EQ(parts[31], "ff");
}

}  // namespace
}  // namespace nimbret
