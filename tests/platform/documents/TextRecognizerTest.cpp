/*
 * Draws known sentences into bitmaps and checks that the recognizer reads them back. The tests
 * share the process-wide recognizer from TextRecognizer::system(), which keeps engines idle
 * between calls, so a test that counts engines has to release them first. A stop token ends a call
 * early with the empty text, the same result as for a blank picture. A progress callback reports
 * the lines reached, which lets a test stop a call at an exact point instead of after some time.
 */
#include "platform/documents/TextRecognizer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "support/PdfFiles.h"

namespace nimbret {
namespace {

// Joined by a newline, these two lines are the text that the tests below expect from pictures of
// them.
const std::vector<std::string> invoiceLines{"Invoice number 4471 from Harbour Freight",
                                            "Total due: seventy dollars"};

// The default token has no stop source behind it, so a call without one can't be stopped.
std::string recognized(const BitmapImage& picture, std::stop_token stop = {}) {
    return TextRecognizer::system().recognize(picture, stop);
}

TEST(TextRecognizer, ReadsPrintedLinesTopFirstJoinedByNewlines) {
    const BitmapImage picture = testsupport::bitmapOf(testsupport::textPicture(invoiceLines, 900, 300));
    EXPECT_EQ(recognized(picture), "Invoice number 4471 from Harbour Freight\nTotal due: seventy dollars");
}

TEST(TextRecognizer, BlankPicturesGiveTheEmptyText) {
    const BitmapImage white = testsupport::bitmapOf(testsupport::textPicture({}, 600, 400));
    EXPECT_EQ(recognized(white), "");
    // One opaque black pixel: a picture too small to hold a letter must give the empty text, not
    // an error.
    const BitmapImage tiny(1, 1, {0, 0, 0, 255}, AlphaMode::opaque);
    EXPECT_EQ(recognized(tiny), "");
}

TEST(TextRecognizer, TransparentPartsReadAsWhite) {
    // Black letters on a fully transparent background, premultiplied: the background's colour bytes are 0,
    // which would read as black paper.
    const testsupport::Raster printed = testsupport::textPicture(invoiceLines, 900, 300);
    // The drawn picture has three bytes per pixel and the new one four, all starting at 0, so the
    // colour is black everywhere and only alpha will vary.
    std::vector<std::uint8_t> rgba(printed.bytes.size() / 3 * 4, 0);
    // Darkness becomes opacity: a black pixel (0) gets alpha 255, white paper (255) gets 0, and a
    // grey edge of 100 gets 155. Laid over white, 155 gives back 100, so the recognizer should see
    // the picture as it was drawn. Colour bytes of 0 are valid premultiplied values for any alpha.
    for (std::size_t i = 0; i < printed.bytes.size() / 3; ++i) rgba[i * 4 + 3] = 255 - printed.bytes[i * 3];
    const BitmapImage picture(900, 300, std::move(rgba), AlphaMode::premultiplied);
    EXPECT_EQ(recognized(picture), "Invoice number 4471 from Harbour Freight\nTotal due: seventy dollars");
}

TEST(TextRecognizer, AStopRequestedBeforeTheCallGivesTheEmptyText) {
    const BitmapImage picture = testsupport::bitmapOf(testsupport::textPicture(invoiceLines, 900, 300));
    std::stop_source stop;
    // The stop is set before the call, so even a picture full of readable text must give nothing.
    stop.request_stop();
    EXPECT_EQ(recognized(picture, stop.get_token()), "");
}

TEST(TextRecognizer, TellsItsProgressLineByLineOnTheCallingThread) {
    const BitmapImage picture = testsupport::bitmapOf(testsupport::textPicture(invoiceLines, 900, 300));
    std::vector<std::size_t> reached;
    const std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    const std::string text = TextRecognizer::system().recognize(picture, {}, [&](std::size_t lines) {
        reached.push_back(lines);
        // Once true, the flag stays true, so a single callback on another thread is enough to fail
        // the test.
        elsewhere = elsewhere || std::this_thread::get_id() != caller;
    });
    EXPECT_EQ(text, "Invoice number 4471 from Harbour Freight\nTotal due: seventy dollars");
    // The callback gets a running count that starts at 1, once for each line.
    EXPECT_EQ(reached, (std::vector<std::size_t>{1, 2}));
    EXPECT_FALSE(elsewhere);
}

TEST(TextRecognizer, AStopDuringALargePictureEndsTheCallBeforeTheNextLine) {
    std::string prose;
    for (int i = 0; i < 60; ++i) prose += "The quick brown fox jumps over the lazy dog again and again. ";
    std::vector<std::string> lines = testsupport::wrapped(prose, 80);
    // Guards the resize below, which would otherwise fill up a short list with empty lines and
    // leave less to read than the test assumes.
    ASSERT_GE(lines.size(), 40u);
    lines.resize(40);
    // A dense page of 40 lines at the largest size the extractor hands over. The work a call does is
    // counted in lines, which no load or sanitizer stretches: the stop comes as the call reaches the
    // twentieth line, after the page layout, and the call reads no further line.
    const BitmapImage page = testsupport::bitmapOf(testsupport::textPicture(lines, 791, 1024, 16));
    constexpr std::size_t stopAt = 20;
    std::stop_source stop;
    std::size_t reached = 0;
    const std::string text =
        TextRecognizer::system().recognize(page, stop.get_token(), [&](std::size_t count) {
            reached = count;
            // The stop is requested from inside the callback, on the thread doing the work, so no
            // timing is involved.
            if (count == stopAt) stop.request_stop();
        });
    // Lines read before the stop are dropped: a stopped call gives no partial text.
    EXPECT_EQ(text, "");
    EXPECT_EQ(reached, stopAt);

    // The same thread's engine then reads a whole picture again.
    EXPECT_EQ(recognized(testsupport::bitmapOf(testsupport::textPicture(invoiceLines, 900, 300))),
              "Invoice number 4471 from Harbour Freight\nTotal due: seventy dollars");
}

TEST(TextRecognizer, KeepsAnIdleEngineForTheNextCallsUntilItIsReleased) {
    const BitmapImage picture = testsupport::bitmapOf(testsupport::textPicture(invoiceLines, 900, 300));
    const TextRecognizer& recognizer = TextRecognizer::system();
    // Earlier tests in the same process may have left engines behind, and the counts below assume
    // a start from none.
    recognizer.releaseIdleEngines();
    EXPECT_EQ(recognizer.idleEngines(), 0u);
    EXPECT_EQ(recognized(picture), "Invoice number 4471 from Harbour Freight\nTotal due: seventy dollars");
    EXPECT_EQ(recognizer.idleEngines(), 1u);
    // Calls one after another on other threads take the same engine.
    for (int i = 0; i < 2; ++i) std::async(std::launch::async, [&] { return recognized(picture); }).get();
    // Each get() ends one call before the next begins, so a count above 1 would mean that a call
    // made a new engine although one was idle.
    EXPECT_EQ(recognizer.idleEngines(), 1u);

    recognizer.releaseIdleEngines();
    EXPECT_EQ(recognizer.idleEngines(), 0u);
    EXPECT_EQ(recognized(picture), "Invoice number 4471 from Harbour Freight\nTotal due: seventy dollars");
}

TEST(TextRecognizer, ThreadsRecogniseAtOnceWithEnginesOfTheirOwn) {
    const BitmapImage first = testsupport::bitmapOf(testsupport::textPicture(invoiceLines, 900, 300));
    const BitmapImage second =
        testsupport::bitmapOf(testsupport::textPicture({"Meeting moved to Thursday"}, 700, 200));
    std::vector<std::future<std::string>> calls;
    // The futures are kept because one returned by std::async waits in its destructor; dropping it
    // would make the calls run one after another. The index is captured by value since the loop
    // goes on changing it.
    for (int i = 0; i < 6; ++i)
        calls.push_back(
            std::async(std::launch::async, [&, i] { return recognized(i % 2 ? second : first); }));
    for (int i = 0; i < 6; ++i) {
        // Odd calls read the second picture and even ones the first, so results mixed up between
        // threads would show.
        EXPECT_EQ(calls[i].get(),
                  i % 2 ? "Meeting moved to Thursday"
                        : "Invoice number 4471 from Harbour Freight\nTotal due: seventy dollars")
            << i;
    }
    // How many engines remain depends on how many calls overlapped, so only the upper bound of one
    // per call is fixed.
    EXPECT_LE(TextRecognizer::system().idleEngines(), 6u);
}

}  // namespace
}  // namespace nimbret
