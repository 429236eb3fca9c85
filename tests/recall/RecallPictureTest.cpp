/*
 * Turns the picture of the document on screen into a query vector and checks when that costs a
 * file read or an embedding. An indexed image answers with its stored vector; another is read,
 * embedded and remembered until the file changes. The fixture gives the recall a file system that
 * counts reads and an embedder that counts calls, and the tests tell the paths apart by these
 * counters. The last two tests need no fixture: they check when a title merely names the document
 * and how the text and picture vectors are mixed.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "NimbretCore/indexing/FileScanner.h"
#include "NimbretCore/recall/RecallStages.h"
#include "recall/RecallRunFixture.h"
#include "support/ImageFiles.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real file system, counting the reads of whole files that do not follow links.
class CountingFiles final : public files::FileSystemWrapper {
  public:
    // Passes calls on to the system's files.
    CountingFiles() : FileSystemWrapper(files::system()) {}
    std::string readFileWithoutFollowing(const fs::path& file, std::size_t limit) const override {
        // Counted before the read, so an attempt that fails counts too.
        ++reads;
        return FileSystemWrapper::readFileWithoutFollowing(file, limit);
    }
    // Mutable because the override is const, and atomic so that reads from several threads are
    // counted correctly.
    mutable std::atomic<int> reads{0};
};

class RecallPictureTest : public testsupport::RecallRunFixture {
  protected:
    // This body runs after `picturing` has been built. That is early enough, because the flag is
    // consulted when a picture is asked for, which is also why a test can clear it later.
    RecallPictureTest() { embedder->images = true; }
    // The recall reading the test's files, with the test's folder standing for the home folder in force.
    Recall::Options pictureOptions() {
        Recall::Options given = options();
        given.files = &files;
        // The function captures the fixture and asks for the folder at each call, so a recall made
        // with these options must not be used after the fixture is gone.
        given.mayOpen = [this](const std::string& path) {
            return FileScanner({.homeOverride = folder.path().string()}, std::nullopt, {.folders = {}})
                .isWithinReach(path);
        };
        return given;
    }
    // A PNG of the given size at `file`.
    static std::string picture(const fs::path& file, int width, int height) {
        fs::create_directories(file.parent_path());
        testsupport::Raster raster = testsupport::makeRaster(width, height);
        // The cast keeps the low eight bits, so byte 37 becomes 259 - 256 = 3. The pixels vary,
        // and the same size gives the same picture.
        for (std::size_t i = 0; i < raster.bytes.size(); ++i) raster.bytes[i] = std::uint8_t(i * 7);
        testsupport::writePng(file, raster);
        return file.string();
    }
    // The text is empty, so the title and the picture are what the snapshot offers for a query.
    static ContextSnapshot showing(const std::string& path, std::string title = "") {
        ContextSnapshot snapshot = looking("", std::move(title), "Viewer");
        snapshot.documentPath = path;
        return snapshot;
    }
    std::optional<std::vector<float>> vectorOf(const std::string& path) {
        return picturing.pictureVector(showing(path));
    }

    // Declared before `picturing`, whose options hold a pointer to it: members are built in this
    // order and destroyed in reverse.
    CountingFiles files;
    const Recall picturing = recallWith(pictureOptions());
};

TEST_F(RecallPictureTest, AnIndexedImageAnswersWithItsStoredVector) {
    const std::string shown = picture(home / "harbour.png", 300, 300);
    picture(home / "harbour-night.png", 320, 240);
    index({{"notes.txt",
            "Shopping list for the weekend market with apples, bread and cheese for the picnic."}});
    const std::vector<IndexStore::UnitVector> units = store->units(store->item(shown)->id);
    ASSERT_EQ(units.size(), 1u);
    // Taken after indexing, which embeds pictures itself, so that a later rise can come only from
    // the lookup.
    const int embedded = embedder->imageCalls;

    EXPECT_EQ(vectorOf(shown), units.front().vector);
    EXPECT_EQ(files.reads, 0);
    EXPECT_EQ(embedder->imageCalls, embedded);

    // A title that only names the file does not enter the query: the picture alone is the query vector.
    for (const char* title : {"harbour.png", "HARBOUR", "Harbour.PNG"}) {
        // The titles match the file name without regard to case and with or without the extension.
        SCOPED_TRACE(title);
        const int queries = embedder->queryCalls;
        const auto response = picturing.run(request(showing(shown, title)), Date::now());
        EXPECT_EQ(response.query.denseCharacters, 0);
        EXPECT_EQ(embedder->queryCalls, queries);
        ASSERT_FALSE(response.suggestions.empty());
        EXPECT_EQ(response.suggestions.front().item.path, (home / "harbour-night.png").string());
    }
    // Another title is embedded, with the picture mixed in.
    const int queries = embedder->queryCalls;
    const auto response = picturing.run(request(showing(shown, "Harbour lighthouse at dusk")), Date::now());
    EXPECT_EQ(embedder->queryCalls, queries + 1);
    // "harbour.png" has 11 characters, so the query text must hold more than the bare file name.
    EXPECT_GT(response.query.denseCharacters, 11);
}

TEST_F(RecallPictureTest, AnUnindexedImageIsEmbeddedOnceUntilItChanges) {
    // Within reach but never indexed, so there is no stored vector to answer with.
    const std::string path = picture(folder / "elsewhere/scan.png", 400, 300);
    const auto first = vectorOf(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, embedder->pictureVector);
    EXPECT_EQ(vectorOf(path), first);
    // Copies share the cache.
    const Recall copy = picturing;
    EXPECT_EQ(copy.pictureVector(showing(path)), first);
    // Three lookups, one of them through the copy, have cost one embedding and one read.
    EXPECT_EQ(embedder->imageCalls, 1);
    EXPECT_EQ(files.reads, 1);

    // The bytes stay the same and just the modification time moves, which is enough to make the
    // cached vector stale. The new vector equals the old one, so the counter is what shows the
    // second embedding; the lookup after it is answered from the cache again.
    fs::last_write_time(path, fs::last_write_time(path) + 10s);
    EXPECT_EQ(vectorOf(path), first);
    EXPECT_EQ(embedder->imageCalls, 2);
    EXPECT_EQ(vectorOf(path), first);
    EXPECT_EQ(embedder->imageCalls, 2);
}

// Both sides matter: 239 × 239 fails although its shorter side exceeds that of 240 × 120, which
// passes, and 300 × 100 fails although its longer side is greater.
TEST_F(RecallPictureTest, OnlyPicturesLargeEnoughAreEmbedded) {
    struct Case {
        int width;
        int height;
        bool embedded;
    };
    // 4000 × 400 is loaded at 1024 × 102, under the shorter side's least.
    const Case cases[] = {{300, 100, false}, {239, 239, false}, {240, 120, true}, {4000, 400, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
        const int before = embedder->imageCalls;
        // Each size gets its own file, so no case is answered from the cache entry of another.
        const std::string path =
            picture(folder / ("sizes/" + std::to_string(c.width) + "x" + std::to_string(c.height) + ".png"),
                    c.width, c.height);
        EXPECT_EQ(vectorOf(path).has_value(), c.embedded);
        // A picture that is too small is refused before it reaches the embedder.
        EXPECT_EQ(embedder->imageCalls - before, c.embedded ? 1 : 0);
    }
}

// Each name ends in .png, so the extension alone would let it through. The file must be a regular
// one, not a link, of limited size and decodable.
TEST_F(RecallPictureTest, WhatIsNoPictureFileIsNeverReadOrEmbedded) {
    const std::string real = picture(folder / "real.png", 300, 300);
    fs::create_symlink(real, folder / "link.png");
    // Reading this device never comes to an end, so a lookup that followed the link would not stop
    // by itself.
    fs::create_symlink("/dev/zero", folder / "zero.png");
    // Opening a pipe for reading normally waits for a writer, and there is none, so a plain open
    // would hang the test.
    ASSERT_EQ(::mkfifo((folder / "pipe.png").c_str(), 0600), 0);
    // A real picture followed by more bytes than the engine reads.
    const std::string large = picture(folder / "large.png", 300, 300);
    // Growing the file appends zeros, so the start is still a valid picture and it is the size
    // that rules it out.
    fs::resize_file(large, Recall::largestPictureFile + 1);
    fs::create_directory(folder / "folder.png");
    folder.write("text.png", "not a picture at all");
    for (const char* name :
         {"link.png", "zero.png", "pipe.png", "large.png", "folder.png", "text.png", "gone.png"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(vectorOf((folder / name).string()), std::nullopt);
    }
    EXPECT_EQ(embedder->imageCalls, 0);

    // Not an image by its extension, or an embedder without pictures: not even opened.
    const int reads = files.reads;
    // The same bytes as the picture, so the extension alone makes the difference.
    fs::copy_file(real, folder / "real.txt");
    EXPECT_EQ(vectorOf((folder / "real.txt").string()), std::nullopt);
    embedder->images = false;
    // `real` has not been looked up before, so no cached vector could answer here.
    EXPECT_EQ(vectorOf(real), std::nullopt);
    EXPECT_EQ(files.reads, reads);
    EXPECT_EQ(embedder->imageCalls, 0);
}

TEST_F(RecallPictureTest, APictureBeyondTheHomeFolderAndTheVolumesIsNeverOpened) {
    testsupport::TemporaryFolder outside;
    const std::string there = picture(outside / "photo.png", 300, 300);
    // A path through this link begins inside the folder but leads out of it, so reach has to be
    // judged by where the path really ends.
    fs::create_directory_symlink(outside.path(), folder / "link-out");
    for (const std::string& path : {there, (folder / "link-out/photo.png").string(),
                                    std::string("/usr/share/nimbret-none/photo.png")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(vectorOf(path), std::nullopt);
    }
    // The reach is checked before anything is opened, hence no read at all.
    EXPECT_EQ(files.reads, 0);
    EXPECT_EQ(embedder->imageCalls, 0);

    // The same picture within reach is read.
    fs::copy_file(there, folder / "photo.png");
    EXPECT_TRUE(vectorOf((folder / "photo.png").string()));
    EXPECT_EQ(files.reads, 1);
}

TEST(RecallTitleTest, ATitleThatOnlyNamesTheDocument) {
    struct Case {
        const char* title;
        const char* app;
        bool names;
    };
    // A trailing app name is taken off before comparing. Another extension or further words make
    // the title say more than the file name.
    const Case cases[] = {
        {"", "Viewer", true},
        {"Harbour.png", "Viewer", true},
        {"HARBOUR", "Viewer", true},
        {"harbour.png — Viewer", "Viewer", true},
        {"harbour.jpg", "Viewer", false},
        {"Harbour at dusk", "Viewer", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Recall::titleNamesDocument(c.title, "/photos/Harbour.png", c.app), c.names) << c.title;
    }
}

TEST(RecallMixingTest, ThePictureTakesItsWeightAndTheMixHasUnitLength) {
    // Mixing needs just the two vectors and the settings, so a null store is enough.
    auto store = std::shared_ptr<IndexStore>();
    const Recall recall(store, std::make_shared<VectorIndex>(3), std::make_shared<HashingEmbedder>(3), {});
    const Recall::Stages stages(recall);
    // The text vector gets 0.3 and the picture 0.7. The sum (0.3, 0.7, 0) has length about 0.762
    // and is divided by it.
    const std::vector<float> mixed = stages.mixed({1, 0, 0}, {0, 1, 0});
    const float length = std::sqrt(0.3f * 0.3f + 0.7f * 0.7f);
    ASSERT_EQ(mixed.size(), 3u);
    EXPECT_FLOAT_EQ(mixed[0], 0.3f / length);
    EXPECT_FLOAT_EQ(mixed[1], 0.7f / length);
    EXPECT_FLOAT_EQ(mixed[2], 0);
    // Over the shorter length; a mix that cancels out stays zero.
    EXPECT_EQ(stages.mixed({1, 0}, {0, 1, 5}).size(), 2u);
    // Half of (1, 0) plus half of (-1, 0) is zero. A zero vector has no length to divide by, so it
    // is returned as it is.
    const Recall even = recall.rankingWith(RankingSettings{.pictureWeight = 0.5});
    EXPECT_EQ(Recall::Stages(even).mixed({1, 0}, {-1, 0}), (std::vector<float>{0, 0}));
}

}  // namespace
}  // namespace nimbret
