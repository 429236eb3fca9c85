#include "platform/documents/TextRecognizer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/PdfFiles.h"

namespace nimbret {
namespace {

using std::chrono::steady_clock;

const std::vector<std::string> invoiceLines{"Invoice number 4471 from Harbour Freight",
                                            "Total due: seventy dollars"};

std::string recognized(const BitmapImage& picture, std::stop_token stop = {}) {
    return TextRecognizer::system().recognize(picture, stop);
}

TEST(TextRecognizer, ReadsPrintedLinesTopFirstJoinedByNewlines) {
    const BitmapImage picture = testing::bitmapOf(testing::textPicture(invoiceLines, 900, 300));
    EXPECT_EQ(recognized(picture), "Invoice number 4471 from Harbour Freight\nTotal due: seventy dollars");
}

TEST(TextRecognizer, BlankPicturesGiveTheEmptyText) {
    const BitmapImage white = testing::bitmapOf(testing::textPicture({}, 600, 400));
    EXPECT_EQ(recognized(white), "");
    const BitmapImage tiny(1, 1, {0, 0, 0, 255}, AlphaMode::opaque);
    EXPECT_EQ(recognized(tiny), "");
}

TEST(TextRecognizer, TransparentPartsReadAsWhite) {
    // Black letters on a fully transparent background, premultiplied: the background's colour bytes are 0,
    // which would read as black paper.
    const testing::Raster printed = testing::textPicture(invoiceLines, 900, 300);
    std::vector<std::uint8_t> rgba(printed.bytes.size() / 3 * 4, 0);
    for (std::size_t i = 0; i < printed.bytes.size() / 3; ++i) rgba[i * 4 + 3] = 255 - printed.bytes[i * 3];
    const BitmapImage picture(900, 300, std::move(rgba), AlphaMode::premultiplied);
    EXPECT_EQ(recognized(picture), "Invoice number 4471 from Harbour Freight\nTotal due: seventy dollars");
}

TEST(TextRecognizer, AStopRequestedBeforeTheCallGivesTheEmptyText) {
    const BitmapImage picture = testing::bitmapOf(testing::textPicture(invoiceLines, 900, 300));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(recognized(picture, stop.get_token()), "");
}

TEST(TextRecognizer, AStopDuringALargePictureEndsTheCallWithinASecond) {
    std::string prose;
    for (int i = 0; i < 60; ++i) prose += "The quick brown fox jumps over the lazy dog again and again. ";
    std::vector<std::string> lines = testing::wrapped(prose, 80);
    lines.resize(40);
    // A dense page at the largest size the extractor hands over: over two seconds of recognition on one
    // thread, its page layout (which cannot be interrupted) done in a fraction of a second, before the stop.
    const BitmapImage page = testing::bitmapOf(testing::textPicture(lines, 791, 1024, 16));

    std::stop_source stop;
    auto call = std::async(std::launch::async, [&] { return recognized(page, stop.get_token()); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const auto asked = steady_clock::now();
    stop.request_stop();
    const std::string text = call.get();
    EXPECT_LT(steady_clock::now() - asked, std::chrono::seconds(1));
    EXPECT_EQ(text, "");
}

TEST(TextRecognizer, ThreadsRecogniseAtOnceWithEnginesOfTheirOwn) {
    const BitmapImage first = testing::bitmapOf(testing::textPicture(invoiceLines, 900, 300));
    const BitmapImage second =
        testing::bitmapOf(testing::textPicture({"Meeting moved to Thursday"}, 700, 200));
    std::vector<std::future<std::string>> calls;
    for (int i = 0; i < 6; ++i)
        calls.push_back(
            std::async(std::launch::async, [&, i] { return recognized(i % 2 ? second : first); }));
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(calls[i].get(),
                  i % 2 ? "Meeting moved to Thursday"
                        : "Invoice number 4471 from Harbour Freight\nTotal due: seventy dollars")
            << i;
    }
}

}  // namespace
}  // namespace nimbret
