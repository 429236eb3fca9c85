#include "platform/foundation/URL.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

TEST(URL, FileURLsPercentEncodeAndDecodeBack) {
    auto url = URL::fileURL("/Users/ana/My Files/ré#1.pdf");
    EXPECT_EQ(url.absoluteString(), "file:///Users/ana/My%20Files/r%C3%A9%231.pdf");
    EXPECT_TRUE(url.isFileURL());
    EXPECT_EQ(url.path(), "/Users/ana/My Files/ré#1.pdf");
    EXPECT_EQ(URL::fileURL("/a/b/").absoluteString(), "file:///a/b/");
    EXPECT_EQ(URL::fileURL("/a/b", true).absoluteString(), "file:///a/b/");
}

TEST(URL, ParseRefusesTextsThatAreNotURLs) {
    for (const char* bad : {"", "has space", "https://x/%zz", "https://x/%4", "tab\there"}) {
        EXPECT_FALSE(URL::parse(bad)) << bad;
    }
    auto url = URL::parse("HTTPS://host.invalid/models/a%20b/?q=1");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->path(), "/models/a b/");
}

TEST(URL, AppendingPathComponentEncodesSlashes) {
    auto base = *URL::parse("https://host.invalid/models/");
    EXPECT_EQ(base.appendingPathComponent("a/b c").absoluteString(), "https://host.invalid/models/a%2Fb%20c");
}

}  // namespace
}  // namespace nimbret
