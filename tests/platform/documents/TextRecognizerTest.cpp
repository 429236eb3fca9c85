#include "platform/documents/TextRecognizer.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <time.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "support/PdfFiles.h"

namespace nimbret {
namespace {

const std::vector<std::string> invoiceLines{"Invoice number 4471 from Harbour Freight",
                                            "Total due: seventy dollars"};

// The processor time that `clock` has counted; absent once its thread has ended.
std::optional<std::chrono::nanoseconds> processorTime(clockid_t clock) {
    timespec time{};
    if (::clock_gettime(clock, &time) != 0) return std::nullopt;
    return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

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
    const BitmapImage tiny(1, 1, {0, 0, 0, 255}, AlphaMode::opaque);
    EXPECT_EQ(recognized(tiny), "");
}

TEST(TextRecognizer, TransparentPartsReadAsWhite) {
    // Black letters on a fully transparent background, premultiplied: the background's colour bytes are 0,
    // which would read as black paper.
    const testsupport::Raster printed = testsupport::textPicture(invoiceLines, 900, 300);
    std::vector<std::uint8_t> rgba(printed.bytes.size() / 3 * 4, 0);
    for (std::size_t i = 0; i < printed.bytes.size() / 3; ++i) rgba[i * 4 + 3] = 255 - printed.bytes[i * 3];
    const BitmapImage picture(900, 300, std::move(rgba), AlphaMode::premultiplied);
    EXPECT_EQ(recognized(picture), "Invoice number 4471 from Harbour Freight\nTotal due: seventy dollars");
}

TEST(TextRecognizer, AStopRequestedBeforeTheCallGivesTheEmptyText) {
    const BitmapImage picture = testsupport::bitmapOf(testsupport::textPicture(invoiceLines, 900, 300));
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(recognized(picture, stop.get_token()), "");
}

TEST(TextRecognizer, AStopDuringALargePictureEndsTheCallSoonAfter) {
    std::string prose;
    for (int i = 0; i < 60; ++i) prose += "The quick brown fox jumps over the lazy dog again and again. ";
    std::vector<std::string> lines = testsupport::wrapped(prose, 80);
    lines.resize(40);
    // A dense page at the largest size the extractor hands over: over a second of recognition on one thread,
    // its page layout (which cannot be interrupted) done in the first quarter second.
    const BitmapImage page = testsupport::bitmapOf(testsupport::textPicture(lines, 791, 1024, 16));

    // The call's work is counted in processor time of its thread, which a loaded machine does not stretch as
    // it stretches elapsed time: the stop comes once the call has worked for 0.3 s, and the call must
    // end well before it has done the work of a full recognition.
    std::promise<clockid_t> callClock;
    std::stop_source stop;
    auto call = std::async(std::launch::async, [&] {
        clockid_t clock;
        if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0) clock = CLOCK_THREAD_CPUTIME_ID;
        callClock.set_value(clock);
        std::string text = recognized(page, stop.get_token());
        return std::pair{std::move(text), processorTime(CLOCK_THREAD_CPUTIME_ID)};
    });
    const clockid_t clock = callClock.get_future().get();
    while (call.wait_for(std::chrono::milliseconds(5)) == std::future_status::timeout) {
        const std::optional<std::chrono::nanoseconds> worked = processorTime(clock);
        if (!worked || *worked >= std::chrono::milliseconds(300)) break;
    }
    stop.request_stop();
    const auto [text, worked] = call.get();
    EXPECT_EQ(text, "");
    ASSERT_TRUE(worked);
    EXPECT_LT(*worked, std::chrono::milliseconds(750));
}

TEST(TextRecognizer, ThreadsRecogniseAtOnceWithEnginesOfTheirOwn) {
    const BitmapImage first = testsupport::bitmapOf(testsupport::textPicture(invoiceLines, 900, 300));
    const BitmapImage second =
        testsupport::bitmapOf(testsupport::textPicture({"Meeting moved to Thursday"}, 700, 200));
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
