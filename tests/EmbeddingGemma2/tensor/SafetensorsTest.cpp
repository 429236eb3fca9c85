/*
 * Writes safetensors files into temporary folders and reads them back, checking values, types,
 * shapes and metadata. Well-formed files go through the library's own writer; odd or broken ones
 * are assembled byte by byte with a small helper, because the writer would not produce them. Two
 * kinds of failure are kept apart: a path that cannot be read as a file raises a file system
 * error, while a file with bad contents raises an EmbeddingError.
 */
#include "EmbeddingGemma2/tensor/Safetensors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

#include <ATen/ATen.h>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

using testsupport::TemporaryFolder;

// A file of an 8-byte header length (the header's own unless `length` overrides it), the header and the data.
void writeRaw(const std::filesystem::path& file, const std::string& header, const std::string& data,
              std::optional<std::uint64_t> length = std::nullopt) {
    std::ofstream out(file, std::ios::binary);
    // An override lets the length field disagree with the header that follows. The eight bytes go
    // out in the machine's own order, so the helper relies on a little-endian machine, as the
    // format stores the length that way.
    const std::uint64_t n = length.value_or(header.size());
    out.write(reinterpret_cast<const char*>(&n), 8);
    out << header << data;
}

TEST(SafetensorsTest, RoundTripKeepsValuesTypesShapesAndMetadata) {
    TemporaryFolder folder;
    const auto floats = at::randn({3, 5});
    const auto halves = at::randn({4}).to(at::kBFloat16);
    // The values -1 and INT32_MIN have the top bit set, so they show whether signed 32-bit
    // patterns survive being stored as unsigned words.
    const auto words = at::tensor({0, -1, 0x12345678, INT32_MIN}, at::kInt).view({2, 2});
    const auto flags = at::tensor({1, 0, 1}).to(at::kBool);
    // A scalar has the shape [], which must not come back as [1].
    const auto scalar = at::scalar_tensor(7, at::kLong);
    // No elements means no bytes, so the shape [0, 3] can be recovered from the header alone.
    const auto empty = at::empty({0, 3});
    writeSafetensors(folder / "w.safetensors",
                     {{"a.float", StoredTensor::of(floats)},
                      {"b.bf16", StoredTensor::of(halves)},
                      {"c.words", StoredTensor::words(words)},
                      {"d.flags", StoredTensor::of(flags)},
                      {"e.scalar", StoredTensor::of(scalar)},
                      {"f.empty", StoredTensor::of(empty)}},
                     {{"format", "mlx"}, {"note", "ünïcode"}});

    const auto content = readSafetensors(folder / "w.safetensors");
    ASSERT_EQ(content.tensors.size(), 6u);
    EXPECT_EQ(content.metadata.at("format"), "mlx");
    EXPECT_EQ(content.metadata.at("note"), "ünïcode");
    EXPECT_EQ(content.tensors.at("a.float").type, ElementType::float32);
    EXPECT_TRUE(content.tensors.at("a.float").values.equal(floats));
    EXPECT_EQ(content.tensors.at("b.bf16").type, ElementType::bfloat16);
    EXPECT_TRUE(content.tensors.at("b.bf16").values.equal(halves));
    // The element type says uint32, yet the values compare equal to the signed tensor: the bits
    // are kept and the type is recorded beside them.
    EXPECT_EQ(content.tensors.at("c.words").type, ElementType::uint32);
    EXPECT_TRUE(content.tensors.at("c.words").values.equal(words));
    EXPECT_TRUE(content.tensors.at("d.flags").values.equal(flags));
    EXPECT_EQ(content.tensors.at("e.scalar").values.dim(), 0);
    EXPECT_EQ(content.tensors.at("e.scalar").values.item<std::int64_t>(), 7);
    EXPECT_EQ(content.tensors.at("f.empty").values.sizes().vec(), (std::vector<std::int64_t>{0, 3}));
}

TEST(SafetensorsTest, HeaderNamesU32AndDataStartsAligned) {
    TemporaryFolder folder;
    writeSafetensors(folder / "w.safetensors", {{"w", StoredTensor::words(at::zeros({1, 3}, at::kInt))}});
    std::ifstream in(folder / "w.safetensors", std::ios::binary);
    std::uint64_t length = 0;
    in.read(reinterpret_cast<char*>(&length), 8);
    std::string header(length, '\0');
    in.read(header.data(), static_cast<std::streamsize>(length));
    // The data begins right after the 8 length bytes and the header, so the header itself must be
    // padded to a multiple of 8. A JSON text of 61 bytes, for example, would need 3 more.
    EXPECT_EQ((8 + length) % 8, 0u);
    EXPECT_NE(header.find("\"dtype\":\"U32\""), std::string::npos);
    EXPECT_NE(header.find("\"shape\":[1,3]"), std::string::npos);
}

TEST(SafetensorsTest, TensorsOutliveTheContentThatHeldThem) {
    TemporaryFolder folder;
    const auto values = at::arange(1000, at::kFloat);
    writeSafetensors(folder / "w.safetensors", {{"x", StoredTensor::of(values)}});
    at::Tensor kept;
    {
        // The content is destroyed at the closing brace, so the kept tensor has to hold on to its
        // own memory; otherwise the comparison below would read freed or unmapped bytes.
        auto content = readSafetensors(folder / "w.safetensors");
        kept = content.tensors.at("x").values;
    }
    EXPECT_TRUE(kept.equal(values));
}

TEST(SafetensorsTest, UnalignedTensorsAreCopiedNotMisread) {
    TemporaryFolder folder;
    // One byte of U8 data first puts the F32 tensor at an odd offset.
    const std::string header =
        R"({"a":{"dtype":"U8","shape":[1],"data_offsets":[0,1]},"b":{"dtype":"F32","shape":[2],"data_offsets":[1,9]}})";
    // The header is 106 bytes long and unpadded, so the data starts at byte 114 of the file and
    // `b` at byte 115, where no float is aligned.
    std::string data(9, '\0');
    data[0] = 5;
    const float pair[2] = {1.5f, -2.0f};
    // The bytes are copied in with memcpy because writing through a float pointer at offset 1
    // would itself be a misaligned access.
    std::memcpy(data.data() + 1, pair, 8);
    writeRaw(folder / "odd.safetensors", header, data);
    const auto content = readSafetensors(folder / "odd.safetensors");
    EXPECT_EQ(content.tensors.at("a").values.item<std::uint8_t>(), 5);
    EXPECT_TRUE(content.tensors.at("b").values.equal(at::tensor({1.5f, -2.0f})));
}

TEST(SafetensorsTest, MissingFileIsAFileSystemError) {
    TemporaryFolder folder;
    EXPECT_THROW(readSafetensors(folder / "absent.safetensors"), std::filesystem::filesystem_error);
    // A folder exists but is no readable file, and it counts as the same kind of error as a
    // missing one.
    EXPECT_THROW(readSafetensors(folder.path()), std::filesystem::filesystem_error);
}

// One broken file: the header text, the number of zero bytes after it, and a length field that
// replaces the true header length where it is set.
struct Corruption {
    const char* what;
    std::string header;
    std::size_t dataBytes;
    std::optional<std::uint64_t> length;
};

TEST(SafetensorsTest, MalformedFilesAreRefused) {
    // Two floats take 8 bytes. The offset cases reuse this valid start, so the offsets alone are
    // wrong.
    const std::string ok = R"("dtype":"F32","shape":[2])";
    // Several numbers are chosen to wrap around. A length of 2^64 - 4 plus the 8 bytes before the
    // header gives 4 in 64 bits. The shape 2^32 × 2^32 × 4 wraps to 0 elements, and 2^62 elements
    // of 8 bytes wrap to 0 bytes, so both would match the offsets [0, 0] if the products were not
    // checked. The overlapping tensors each have the right size and lie within the data, but share
    // bytes 4 to 8.
    const Corruption cases[] = {
        {"header length beyond the file", R"({})", 0, 1000},
        {"header length near 2^64", R"({})", 0, UINT64_MAX - 3},
        {"header larger than the cap", R"({})", 0, 200'000'000},
        {"truncated JSON", R"({"a":{"dtype":"F32")", 0, std::nullopt},
        {"not JSON", "garbage!", 0, std::nullopt},
        {"JSON array", R"([1,2])", 0, std::nullopt},
        {"entry not an object", R"({"a":3})", 0, std::nullopt},
        {"missing dtype", R"({"a":{"shape":[2],"data_offsets":[0,8]}})", 8, std::nullopt},
        {"dtype not text", R"({"a":{"dtype":7,"shape":[2],"data_offsets":[0,8]}})", 8, std::nullopt},
        {"unknown dtype", R"({"a":{"dtype":"F8_E4M3","shape":[8],"data_offsets":[0,8]}})", 8, std::nullopt},
        {"missing shape", R"({"a":{"dtype":"F32","data_offsets":[0,8]}})", 8, std::nullopt},
        {"negative dimension", R"({"a":{"dtype":"F32","shape":[-2],"data_offsets":[0,8]}})", 8, std::nullopt},
        {"fractional dimension", R"({"a":{"dtype":"F32","shape":[2.5],"data_offsets":[0,8]}})", 8,
         std::nullopt},
        {"dimension as text", R"({"a":{"dtype":"F32","shape":["2"],"data_offsets":[0,8]}})", 8, std::nullopt},
        {"element count overflows",
         R"({"a":{"dtype":"F32","shape":[4294967296,4294967296,4],"data_offsets":[0,0]}})", 0, std::nullopt},
        {"byte count overflows",
         R"({"a":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,0]}})", 0, std::nullopt},
        {"dimension beyond int64",
         R"({"a":{"dtype":"U8","shape":[18446744073709551615],"data_offsets":[0,0]}})", 0, std::nullopt},
        {"missing offsets", "{\"a\":{" + ok + "}}", 8, std::nullopt},
        {"one offset", "{\"a\":{" + ok + R"(,"data_offsets":[0]}})", 8, std::nullopt},
        {"negative offset", "{\"a\":{" + ok + R"(,"data_offsets":[-8,0]}})", 8, std::nullopt},
        {"offsets reversed", "{\"a\":{" + ok + R"(,"data_offsets":[8,0]}})", 8, std::nullopt},
        {"offsets beyond the data", "{\"a\":{" + ok + R"(,"data_offsets":[4,12]}})", 8, std::nullopt},
        {"end offset huge", "{\"a\":{" + ok + R"(,"data_offsets":[0,18446744073709551615]}})", 8,
         std::nullopt},
        {"bytes too few for the shape", "{\"a\":{" + ok + R"(,"data_offsets":[0,4]}})", 8, std::nullopt},
        {"bytes too many for the shape", "{\"a\":{" + ok + R"(,"data_offsets":[0,12]}})", 16, std::nullopt},
        {"overlapping tensors",
         "{\"a\":{" + ok + R"(,"data_offsets":[0,8]},"b":{)" + ok + R"(,"data_offsets":[4,12]}})", 12,
         std::nullopt},
        {"metadata not an object", R"({"__metadata__":[1]})", 0, std::nullopt},
        {"metadata value not text", R"({"__metadata__":{"k":1}})", 0, std::nullopt},
    };
    TemporaryFolder folder;
    for (const auto& corruption : cases) {
        SCOPED_TRACE(corruption.what);
        const auto file = folder / "bad.safetensors";
        // Opening the stream truncates the file, so each case replaces the one before it.
        writeRaw(file, corruption.header, std::string(corruption.dataBytes, '\0'), corruption.length);
        EXPECT_THROW(readSafetensors(file), EmbeddingError);
    }
    // These files end before the 8-byte length field is complete.
    for (std::size_t size : {0, 3, 7}) {
        SCOPED_TRACE(size);
        std::ofstream(folder / "short.safetensors", std::ios::binary) << std::string(size, '\x01');
        EXPECT_THROW(readSafetensors(folder / "short.safetensors"), EmbeddingError);
    }
}

}  // namespace
}  // namespace nimbret
