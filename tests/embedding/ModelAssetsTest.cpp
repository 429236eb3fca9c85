/*
 * Covers the life of a downloadable model on disk: a descriptor is validated, its files are hashed
 * and compared with their entries, and a folder counts as installed when its marker equals the
 * descriptor and the files have the right sizes. Small helpers write files with reproducible
 * contents into temporary folders, so digests can be computed on the spot. The closing tests fix
 * the storage location, the texts shown to users and the JSON of the download status.
 */
#include "NimbretCore/embedding/ModelAssets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <random>
#include <system_error>

#include "NimbretCore/embedding/ModelAssetError.h"
#include "NimbretCore/embedding/ModelDownloadStatus.h"
#include "platform/crypto/Sha256.h"
#include "platform/files/Paths.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

// Passed to validate() explicitly, so the rules are tested apart from the prefix that the build
// itself uses.
constexpr std::string_view prefix = "https://catalogue.test/models/";
const std::string emptyDigest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

using testsupport::TemporaryFolder;

// Replaces whatever the file held. The length comes from the view, so zero bytes inside the data
// are written as well.
void write(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fixed seed gives the same bytes on each run, which lets a fixture be rebuilt identically; each
// byte is the low part of one draw.
std::string randomBytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random());
    return bytes;
}

// Valid as it stands: the id is also the last part of the base URL, and the digests are 64
// lowercase hex digits. They belong to no real content, so this serves only tests that never read
// files.
ModelDescriptor descriptor(const std::string& id = "model-1") {
    return {id,
            *URL::parse(std::string(prefix) + id + "/"),
            {{"config.json", 10, std::string(64, 'a')}, {"model.safetensors", 20, std::string(64, 'b')}}};
}

TEST(ModelDescriptor, ValidationRules) {
    struct Case {
        const char* what;
        std::function<void(ModelDescriptor&)> change;
        bool valid;
    };
    // The text is captured by value because the returned function runs later, when the parameter
    // is gone. Names are changed in the first entry and digests in the second.
    auto name = [](std::string text) { return [text](ModelDescriptor& d) { d.files[0].name = text; }; };
    auto digest = [](std::string text) { return [text](ModelDescriptor& d) { d.files[1].sha256 = text; }; };
    // The ids with a dot and an underscore rebuild the descriptor, so the base URL still fits and
    // the id alone is refused. The digest cases sit right around the limit: 63 and 65 digits, and
    // 64 with one bad character.
    const Case cases[] = {
        {"a well-formed descriptor", [](ModelDescriptor&) {}, true},
        {"no files", [](ModelDescriptor& d) { d.files.clear(); }, false},
        {"an id with a dot", [](ModelDescriptor& d) { d = descriptor("model.1"); }, false},
        {"an id with an underscore", [](ModelDescriptor& d) { d = descriptor("model_1"); }, false},
        {"an id with a trailing newline", [](ModelDescriptor& d) { d.id += "\n"; }, false},
        {"a base URL without its final slash",
         [](ModelDescriptor& d) { d.baseURL = *URL::parse(std::string(prefix) + "model-1"); }, false},
        {"a base URL of another catalogue",
         [](ModelDescriptor& d) { d.baseURL = *URL::parse("https://elsewhere.test/models/model-1/"); },
         false},
        {"tokenizer_config.json", name("tokenizer_config.json"), true},
        {"a name with a hyphen", name("nimbret-model.json"), true},
        {"a name without a dot", name("config"), false},
        {"a name with two dots", name("config.tar.gz"), false},
        {"a name with a slash", name("sub/config.json"), false},
        {"a name starting with the dot", name(".json"), false},
        {"a name ending with the dot", name("config."), false},
        {"a name of dots", name(".."), false},
        {"a size of 0", [](ModelDescriptor& d) { d.files[0].size = 0; }, false},
        {"a negative size", [](ModelDescriptor& d) { d.files[0].size = -5; }, false},
        {"a digest with uppercase letters", digest(std::string(63, 'b') + "B"), false},
        {"a digest of 63 digits", digest(std::string(63, 'b')), false},
        {"a digest of 65 digits", digest(std::string(65, 'b')), false},
        {"a digest with a non-hex letter", digest(std::string(63, 'b') + "g"), false},
        {"two entries with one name", [](ModelDescriptor& d) { d.files[1].name = d.files[0].name; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case, so changes cannot add up.
        auto d = descriptor();
        c.change(d);
        if (c.valid) {
            EXPECT_NO_THROW(d.validate(prefix));
        } else {
            try {
                d.validate(prefix);
                // Reached only when validate() returns normally. An exception of another type is
                // not caught here and fails the test as well.
                ADD_FAILURE() << "accepted";
            } catch (const ModelAssetError& error) {
                EXPECT_EQ(error.kind(), ModelAssetError::Kind::invalidDescriptor);
                EXPECT_STREQ(error.what(), "The model download information isn't valid.");
            }
        }
    }
    EXPECT_EQ(descriptor().totalBytes(), 30);
    // Summing does not validate: a descriptor without files, which validate() refuses, simply
    // totals 0.
    EXPECT_EQ(ModelDescriptor({"m", *URL::parse("https://x/"), {}}).totalBytes(), 0);
}

TEST(ModelDescriptor, TheBundledDescriptorPassesValidationWithTheBuildsCatalogue) {
    auto bundled = ModelDescriptor::bundled();
    EXPECT_NO_THROW(bundled.validate());
    EXPECT_TRUE(ModelDescriptor::cataloguePrefix().ends_with("/models/"));
    std::vector<std::string> names;
    for (const auto& file : bundled.files) names.push_back(file.name);
    // The order counts as well as the names, because an installed marker with reordered entries no
    // longer matches.
    EXPECT_EQ(names,
              (std::vector<std::string>{"config.json", "tokenizer.json", "tokenizer_config.json",
                                        "model.safetensors", "vision.safetensors", "nimbret-model.json"}));
    EXPECT_EQ(bundled.baseURL.absoluteString(),
              std::string(ModelDescriptor::cataloguePrefix()) + bundled.id + "/");
}

TEST(ModelDescriptor, JSONForm) {
    auto d = descriptor();
    auto text = json::encodeText(d);
    // The exact text fixes the key order, the lack of spaces and the unescaped slashes. A marker
    // file holds this same form.
    EXPECT_EQ(text, R"({"id":"model-1","baseURL":"https://catalogue.test/models/model-1/","files":[)"
                    R"({"name":"config.json","size":10,"sha256":")" +
                        std::string(64, 'a') + R"("},{"name":"model.safetensors","size":20,"sha256":")" +
                        std::string(64, 'b') + R"("}]})");
    EXPECT_EQ(json::decodeText<ModelDescriptor>(text), d);
    auto object = json::parse(text);
    object["extra"] = 1;
    EXPECT_EQ(json::decode<ModelDescriptor>(object), d);  // other keys are ignored
    auto noFiles = object;
    // Starts from the object with the extra key, which was just accepted, so the missing list is
    // the only cause of the error.
    noFiles.erase("files");
    EXPECT_THROW(json::decode<ModelDescriptor>(noFiles), json::DecodingError);
    auto badURL = object;
    // A string of the right JSON type is not enough; it also has to parse as a URL.
    badURL["baseURL"] = "not a url";
    EXPECT_THROW(json::decode<ModelDescriptor>(badURL), json::DecodingError);
}

TEST(ModelAssets, ChecksumStreamsInTwoMebibytePieces) {
    TemporaryFolder folder;
    write(folder.path() / "empty", "");
    EXPECT_EQ(ModelAssets::checksum(folder.path() / "empty"), emptyDigest);
    // The sizes surround the piece boundary: a partial piece, exactly one, one plus a single byte,
    // and two with 7 bytes left over. A loop that dropped or repeated data at a boundary would
    // give another digest.
    for (std::size_t size : {ModelAssets::checksumReadSize - 1, ModelAssets::checksumReadSize,
                             ModelAssets::checksumReadSize + 1, 2 * ModelAssets::checksumReadSize + 7}) {
        SCOPED_TRACE(size);
        auto bytes = randomBytes(size, static_cast<unsigned>(size));
        write(folder.path() / "file", bytes);
        // The expected value hashes the same bytes in one call, so it does not depend on how the
        // file is cut up.
        EXPECT_EQ(ModelAssets::checksum(folder.path() / "file"), hexDigest(Sha256::of(bytes)));
    }
    EXPECT_THROW(ModelAssets::checksum(folder.path() / "missing"), std::system_error);
    EXPECT_THROW(ModelAssets::checksum(folder.path()), std::system_error);  // a folder cannot be read
}

// Hashes a 128 MiB file with the address space capped 32 MiB above what the process uses: a whole-file read
// could not get the memory.
TEST(ModelAssetsDeathTest, ChecksumOfALargeFileNeedsBoundedMemory) {
    // This style starts the test program afresh for the child instead of continuing a forked copy,
    // so the memory measured there is the child's own.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TemporaryFolder folder;
    auto file = folder.path() / "large";
    constexpr off_t size = 128 << 20;
    { std::ofstream create(file, std::ios::binary); }
    // Extending the file this way needs no 128 MiB of data to be written.
    ASSERT_EQ(truncate(file.c_str(), size), 0);  // sparse: reads back as zeros
    // Builds the expected digest from 128 updates with the same 1 MiB of zeros, so the test itself
    // never holds the whole content. It has to happen before the limit is set.
    Sha256 zeros;
    std::string chunk(1 << 20, '\0');
    for (off_t done = 0; done < size; done += static_cast<off_t>(chunk.size())) zeros.update(chunk);
    const std::string expected = hexDigest(zeros.finish());
    // The first number in statm is the process's total size in pages; times the page size, plus 32
    // << 20 = 33,554,432 bytes, it becomes the cap. The limit cannot be lifted again by an
    // ordinary process, hence the separate child, which reports only through its exit code.
    EXPECT_EXIT(
        {
            long pages = 0;
            std::ifstream("/proc/self/statm") >> pages;
            rlimit limit{};
            limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (32 << 20);
            setrlimit(RLIMIT_AS, &limit);
            bool same = false;
            try {
                // A failed allocation throws, same stays false, and the child exits with 1 instead
                // of 0.
                same = ModelAssets::checksum(file) == expected;
            } catch (...) {
            }
            // The child ran the test from its start with a folder of its own, which _exit would leave behind.
            std::error_code ignored;
            std::filesystem::remove_all(folder.path(), ignored);
            _exit(same ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(ModelAssets, MatchesChecksSizeThenDigest) {
    TemporaryFolder folder;
    auto bytes = randomBytes(1000, 1);
    ModelDescriptor::File entry{"model.safetensors", 1000, hexDigest(Sha256::of(bytes))};
    auto file = folder.path() / entry.name;
    write(file, bytes);
    EXPECT_TRUE(ModelAssets::matches(entry, file));
    // At 1001 bytes the size alone rules the file out.
    write(file, bytes + "x");
    EXPECT_FALSE(ModelAssets::matches(entry, file));
    auto changed = bytes;
    // Flipping one bit keeps the size at 1000, so only the digest can tell the difference.
    changed[500] ^= 1;
    write(file, changed);
    EXPECT_FALSE(ModelAssets::matches(entry, file));
    // A missing file and a folder are plain mismatches here, although checksum() throws for both.
    EXPECT_FALSE(ModelAssets::matches(entry, folder.path() / "missing"));
    EXPECT_FALSE(ModelAssets::matches(entry, folder.path()));
}

// Lays out a complete installation: a folder under the root, two files whose sizes and digests
// agree with the descriptor, and a marker holding that descriptor as JSON. Tests then damage one
// part at a time.
class InstalledModel : public ::testing::Test {
  protected:
    // Also called by hand between cases, so it must be able to rebuild everything from nothing.
    // The fixed seeds 2 and 3 make the contents and digests the same each time.
    void SetUp() override {
        auto config = randomBytes(10, 2);
        auto model = randomBytes(3000, 3);
        model_ = {"model-1",
                  *URL::parse(std::string(prefix) + "model-1/"),
                  {{"config.json", 10, hexDigest(Sha256::of(config))},
                   {"model.safetensors", 3000, hexDigest(Sha256::of(model))}}};
        folder_ = ModelAssets::folder(model_, root_.path());
        fs::create_directories(folder_);
        write(folder_ / "config.json", config);
        write(folder_ / "model.safetensors", model);
        writeMarker(model_);
    }
    // Takes the descriptor as a parameter so that tests can store one that differs from model_.
    void writeMarker(const ModelDescriptor& marker) {
        write(folder_ / "verified.json", json::encodeText(marker));
    }

    TemporaryFolder root_;
    // Only a starting value; SetUp replaces it with a descriptor whose digests fit the files.
    ModelDescriptor model_ = descriptor();
    fs::path folder_;
};

TEST_F(InstalledModel, AcceptsAMatchingMarkerWithFilesOfTheirSizes) {
    EXPECT_EQ(folder_, root_.path() / "model-1");
    EXPECT_TRUE(ModelAssets::isInstalled(model_, root_.path()));
    // Contents are not hashed here: same sizes are enough once the marker is in place.
    write(folder_ / "config.json", std::string(10, 'z'));
    EXPECT_TRUE(ModelAssets::isInstalled(model_, root_.path()));
    // Other entries in the root (a staging folder) change nothing.
    fs::create_directories(root_.path() / ".model-1-partial");
    EXPECT_TRUE(ModelAssets::isInstalled(model_, root_.path()));
}

TEST_F(InstalledModel, RefusesWhatDoesNotMatch) {
    struct Case {
        const char* what;
        std::function<void()> change;
    };
    const Case cases[] = {
        {"no marker", [&] { fs::remove(folder_ / "verified.json"); }},
        {"a marker that is not JSON", [&] { write(folder_ / "verified.json", "{"); }},
        {"a marker listing the entries in another order",
         [&] {
             // Both entries are still present and correct, so this shows that the comparison
             // depends on order.
             auto reordered = model_;
             std::swap(reordered.files[0], reordered.files[1]);
             writeMarker(reordered);
         }},
        {"a marker of another base URL",
         [&] {
             // Only the marker changes; the files on disk still fit model_, so the refusal comes
             // from the comparison of descriptors.
             auto other = model_;
             other.baseURL = *URL::parse("https://catalogue.test/models/model-2/");
             writeMarker(other);
         }},
        {"a marker with another digest",
         [&] {
             auto other = model_;
             other.files[1].sha256 = std::string(64, 'c');
             writeMarker(other);
         }},
        {"a missing file", [&] { fs::remove(folder_ / "config.json"); }},
        {"a file one byte short", [&] { fs::resize_file(folder_ / "model.safetensors", 2999); }},
        {"a file one byte long", [&] { fs::resize_file(folder_ / "model.safetensors", 3001); }},
        {"a folder in place of a file",
         [&] {
             // The file has to go first, since a folder cannot be created over it. The path then
             // exists but is no regular file.
             fs::remove(folder_ / "config.json");
             fs::create_directory(folder_ / "config.json");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the installation for this case; on the first pass it repeats what the framework
        // already did.
        SetUp();
        // Proves that the installation was good before the change, so the refusal below can only
        // come from that change.
        ASSERT_TRUE(ModelAssets::isInstalled(model_, root_.path()));
        c.change();
        EXPECT_FALSE(ModelAssets::isInstalled(model_, root_.path()));
        // Clears leftovers that rewriting would not repair, such as the folder named config.json,
        // which cannot be opened for writing as a file.
        fs::remove_all(folder_);
    }
    // A root that does not exist is answered with false, not with an exception.
    EXPECT_FALSE(ModelAssets::isInstalled(model_, root_.path() / "nowhere"));
}

TEST(ModelAssets, RootIsInTheDownloadServicesContainer) {
    // The location is derived from the download service's identifier, so changing that identifier
    // also moves the folder in which models are looked for.
    EXPECT_EQ(ModelAssets::downloaderID(), files::bundleIdentifier(".nimbret.downloader"));
    EXPECT_EQ(ModelAssets::root(),
              files::serviceContainer(ModelAssets::downloaderID()) / "Nimbret" / "Models");
}

TEST(ModelAssetError, UserFacingTexts) {
    // These strings are shown to users and compared in full, so rewording one means changing it
    // here too.
    EXPECT_STREQ(ModelAssetError::checksum("model.safetensors").what(),
                 "The download of model.safetensors didn't pass its integrity check. Please retry.");
    EXPECT_EQ(ModelAssetError::checksum("model.safetensors").name(), "model.safetensors");
    EXPECT_STREQ(ModelAssetError::invalidDescriptor().what(), "The model download information isn't valid.");
    EXPECT_STREQ(ModelAssetError::missing().what(), "The on-device model is still downloading.");
    EXPECT_EQ(ModelAssetError::missing().kind(), ModelAssetError::Kind::missing);
}

TEST(ModelDownloadStatus, FractionAndJSON) {
    // A total of 0 gives 0 instead of dividing by it, and so does the negative total below.
    EXPECT_EQ(ModelDownloadStatus{}.fraction(), 0);
    EXPECT_EQ((ModelDownloadStatus{ModelDownloadStatus::Phase::downloading, 50, 100}).fraction(), 0.5);
    // 150 of 100 is capped at 1, but there is no lower cap: -50 of 100 stays at -0.5.
    EXPECT_EQ((ModelDownloadStatus{ModelDownloadStatus::Phase::downloading, 150, 100}).fraction(), 1);
    EXPECT_EQ((ModelDownloadStatus{ModelDownloadStatus::Phase::downloading, -50, 100}).fraction(), -0.5);
    EXPECT_EQ((ModelDownloadStatus{ModelDownloadStatus::Phase::downloading, 5, -1}).fraction(), 0);

    // Without an error the key is left out altogether, not written as null, and reading accepts
    // its absence.
    EXPECT_EQ(json::encodeText(ModelDownloadStatus{}), R"({"phase":"waiting","received":0,"total":0})");
    ModelDownloadStatus failed{ModelDownloadStatus::Phase::failed, 1, 2, "Couldn't finish downloading"};
    EXPECT_EQ(json::encodeText(failed),
              R"({"phase":"failed","received":1,"total":2,"error":"Couldn't finish downloading"})");
    EXPECT_EQ(json::decodeText<ModelDownloadStatus>(json::encodeText(failed)), failed);
    EXPECT_EQ(json::decodeText<ModelDownloadStatus>(R"({"phase":"ready","received":5,"total":5})"),
              (ModelDownloadStatus{ModelDownloadStatus::Phase::ready, 5, 5, std::nullopt}));
    // Unknown phases and missing numbers are refused, not replaced by defaults.
    EXPECT_THROW(json::decodeText<ModelDownloadStatus>(R"({"phase":"paused","received":5,"total":5})"),
                 json::DecodingError);
    EXPECT_THROW(json::decodeText<ModelDownloadStatus>(R"({"phase":"ready","received":5})"),
                 json::DecodingError);
}

}  // namespace
}  // namespace nimbret
