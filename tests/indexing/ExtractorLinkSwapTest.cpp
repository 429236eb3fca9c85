// A file that another process swaps, again and again, with a symbolic link to a file the extractor must not
// read: whatever moment the extractor opens the name at, it reads the regular file or nothing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "NimbretCore/indexing/Extractor.h"
#include "support/PdfFiles.h"
#include "support/TemporaryFolder.h"

namespace nimbret {
namespace {

namespace fs = std::filesystem;

class SilentRecognizer : public TextRecognizer {
  public:
    std::string recognize(const BitmapImage&, std::stop_token, const LineProgress&) const override {
        return {};
    }
};

// Puts at `name`, by turns and as fast as it can, a hard link of `regular` and a symbolic link to `hidden`,
// each renamed into place in one step, until it is destroyed.
class Swapper {
  public:
    Swapper(const fs::path& name, const fs::path& regular, const fs::path& hidden)
        : thread_([=, this](std::stop_token stop) {
              const std::string asFile = name.string() + ".file", asLink = name.string() + ".link";
              while (!stop.stop_requested()) {
                  if (::link(regular.c_str(), asFile.c_str()) != 0 ||
                      std::rename(asFile.c_str(), name.c_str()) != 0 ||
                      ::symlink(hidden.c_str(), asLink.c_str()) != 0 ||
                      std::rename(asLink.c_str(), name.c_str()) != 0) {
                      failed_ = true;
                      return;
                  }
                  ++swaps_;
              }
          }) {}

    long swaps() const { return swaps_; }
    bool failed() const { return failed_; }

  private:
    std::atomic<long> swaps_ = 0;
    std::atomic<bool> failed_ = false;
    std::jthread thread_;  // last, so that it stops before the counters go
};

TEST(ExtractorLinkSwap, ASwappedInLinkIsNeverFollowed) {
    testsupport::TemporaryFolder folder;
    fs::create_directory(folder / "scanned");
    fs::create_directory(folder / "hidden");
    const std::string visibleText = "Visible words of the scanned file, " + std::string(200, 'v');
    const std::string hiddenText = "Hidden words of the other file, " + std::string(200, 'h');
    const SilentRecognizer recognizer;

    struct Case {
        const char* name;
        ItemKind kind;
        int extractions;
        std::function<void(const fs::path&, bool hidden)> write;
        // Whether an extraction came from the hidden file's content.
        std::function<bool(const Extraction&)> isHidden;
    };
    auto hasText = [](const Extraction& extraction, const std::string& text) {
        for (const auto& entry : extraction.texts)
            if (entry.text.find(text.substr(0, 20)) != std::string::npos) return true;
        return false;
    };
    const Case cases[] = {
        {"notes.txt", ItemKind::document, 20000,
         [&](const fs::path& file, bool hidden) {
             testsupport::writeFile(file, hidden ? hiddenText : visibleText);
         },
         [&](const Extraction& extraction) { return hasText(extraction, hiddenText); }},
        {"paper.pdf", ItemKind::pdf, 2000,
         [&](const fs::path& file, bool hidden) {
             testsupport::writePdf(
                 file, {testsupport::textPage(testsupport::wrapped(hidden ? hiddenText : visibleText, 60))});
         },
         [&](const Extraction& extraction) { return hasText(extraction, hiddenText); }},
        // The two pictures differ in their shape.
        {"photo.png", ItemKind::image, 2000,
         [](const fs::path& file, bool hidden) {
             testsupport::writePng(
                 file, hidden ? testsupport::makeRaster(300, 400) : testsupport::makeRaster(400, 300));
         },
         [](const Extraction& extraction) { return extraction.images.at(0).image->width() == 300; }},
    };
    for (const Case& entry : cases) {
        const fs::path regular = folder / "scanned" / (std::string("original-") + entry.name);
        const fs::path hidden = folder / "hidden" / entry.name;
        const fs::path swapped = folder / "scanned" / entry.name;
        entry.write(regular, false);
        entry.write(hidden, true);
        Item item;
        item.path = swapped.string();
        item.title = entry.name;
        item.kind = entry.kind;

        int read = 0, leaked = 0;
        long swaps = 0;
        {
            const Swapper swapper(swapped, regular, hidden);
            // On a loaded machine the two threads can fall into step so that every opening meets the link
            // for a long while; the loop goes on, within a bound, until the file was read in place once.
            for (int n = 0; n < entry.extractions || (read == 0 && n < 50 * entry.extractions); ++n) {
                const std::optional<Extraction> extraction =
                    Extractor::extract(item, files::system(), recognizer);
                if (!extraction) continue;
                ++read;
                if (entry.isHidden(*extraction)) ++leaked;
            }
            swaps = swapper.swaps();
            ASSERT_FALSE(swapper.failed()) << entry.name;
        }
        EXPECT_EQ(leaked, 0) << entry.name << ": read through the link " << leaked << " times of " << read;
        EXPECT_GT(read, 0) << entry.name << ": the regular file is read when it is in place";
        EXPECT_GT(swaps, 0) << entry.name;
    }
}

}  // namespace
}  // namespace nimbret
