#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/net/HttpResponse.h"

namespace nimbret::net {
namespace {

TEST(HttpResponseHeadTest, KeepsTheFinalResponseAndItsFields) {
    HttpResponseHead head;
    const std::vector<std::string> lines = {"HTTP/1.1 100 Continue\r\n",
                                            "\r\n",
                                            "HTTP/1.1 206 Partial Content\r\n",
                                            "Content-Range:  bytes 10-19/20 \r\n",
                                            "etag: \"abc\"\r\n",
                                            "not a field\r\n",
                                            "Bad Name: x\r\n",
                                            "X-Empty:\r\n",
                                            "ETag: \"a\"\rX-Injected: 1\r\n",
                                            std::string("X-Nul: a\0b\r\n", 12),
                                            "\r\n"};
    for (const auto& line : lines) {
        head.addLine(line);
    }
    ASSERT_TRUE(head.isComplete());
    const auto& response = head.response();
    EXPECT_EQ(response.statusCode, 206);
    EXPECT_EQ(response.value("content-range"), "bytes 10-19/20");
    EXPECT_EQ(response.value("ETag"), "\"abc\"");
    EXPECT_EQ(response.value("X-Empty"), "");
    EXPECT_FALSE(response.value("Bad Name"));
    EXPECT_EQ(response.headers.size(), 3u);
}

TEST(HttpResponseHeadTest, IgnoresWhatComesBeforeAStatusLineAndMalformedStatusLines) {
    HttpResponseHead head;
    for (const char* line :
         {"ETag: early", "HTTP/1.1 20 OK", "HTTP/1.1 2000 OK", "HTTP/1.1 099 Low", "HTTP/1.1"}) {
        head.addLine(line);
    }
    EXPECT_FALSE(head.hasStatus());
    head.addLine("HTTP/2 200");
    head.addLine("Accept-Ranges: bytes");
    EXPECT_EQ(head.response().statusCode, 200);
    EXPECT_FALSE(head.response().value("ETag"));
    EXPECT_EQ(head.response().value("accept-ranges"), "bytes");
}

TEST(HttpResponseHeadTest, BoundsTheNumberOfFieldsAndTheLineLength) {
    HttpResponseHead head;
    head.addLine("HTTP/1.1 200 OK");
    for (std::size_t i = 0; i < HttpResponseHead::maxFields + 10; ++i)
        head.addLine("X-" + std::to_string(i) + ": v");
    EXPECT_EQ(head.response().headers.size(), HttpResponseHead::maxFields);
    HttpResponseHead longLine;
    longLine.addLine("HTTP/1.1 200 OK");
    longLine.addLine("X: " + std::string(HttpResponseHead::maxLineLength * 2, 'a'));
    EXPECT_EQ(longLine.response().value("X")->size(), HttpResponseHead::maxLineLength - 3);
}

TEST(ContentRangeTest, ParsesSatisfiedByteRangesOnly) {
    struct Case {
        const char* text;
        std::optional<ContentRange> expected;
    };
    const Case cases[] = {
        {"bytes 0-9/10", ContentRange{0, 9, 10}},
        {"bytes 100-199/*", ContentRange{100, 199, std::nullopt}},
        {" Bytes 5-5/6 ", ContentRange{5, 5, 6}},
        {"bytes 9-0/10", std::nullopt},
        {"bytes 0-10/10", std::nullopt},
        {"bytes */10", std::nullopt},
        {"bytes -5/10", std::nullopt},
        {"items 0-9/10", std::nullopt},
        {"bytes 0-9", std::nullopt},
        {"bytes 0-99999999999999999999/100000000000000000000", std::nullopt},
        {"bytes +1-9/10", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseContentRange(c.text), c.expected) << c.text;
}

}  // namespace
}  // namespace nimbret::net
