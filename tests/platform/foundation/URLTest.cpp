/*
 * Checks how URLs are built from file paths, parsed from text, extended by a component and
 * assembled from scheme, host and query items. The common thread is percent-encoding: reserved
 * characters inside a piece are escaped so they cannot split it, and path() gives the decoded form
 * back.
 */
#include "platform/foundation/URL.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

TEST(URL, FileURLsPercentEncodeAndDecodeBack) {
    // é is two bytes in UTF-8 and becomes %C3%A9. An unescaped # would begin a fragment and cut
    // the path short.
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
    // The scheme comes back in lower case, and the path is decoded without the query.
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

namespace nimbret {
namespace {

TEST(URLComponents, QueryValuesAreEncodedSoTheyStayOneValue) {
    URLComponents components{"sms", "open", {{"message-guid", "A-1._~"}}};
    EXPECT_EQ(components.url()->absoluteString(), "sms://open?message-guid=A-1._~");
    // An empty value keeps its equals sign, as in k=, while an empty item list leaves out the
    // question mark too.
    components.queryItems = {{"a b", "x&y=z#f/?"}, {"k", ""}};
    EXPECT_EQ(components.url()->absoluteString(), "sms://open?a%20b=x%26y%3Dz%23f%2F%3F&k=");
    components.queryItems.clear();
    EXPECT_EQ(components.url()->absoluteString(), "sms://open");
}

TEST(URLComponents, BadSchemesAndHostsGiveNoURL) {
    EXPECT_FALSE((URLComponents{"", "h", {}}).url());
    EXPECT_FALSE((URLComponents{"1x", "h", {}}).url());
    EXPECT_FALSE((URLComponents{"a b", "h", {}}).url());
    EXPECT_FALSE((URLComponents{"sms", "a b", {}}).url());
    EXPECT_TRUE((URLComponents{"x-y+z.1", "h", {}}).url());
}

TEST(URL, PercentEncodingKeepingAlphanumerics) {
    // Unlike in a query value, ~ is escaped here, since the second argument lists the only extra
    // characters kept.
    EXPECT_EQ(percentEncodedKeepingAlphanumerics("+1 (555)~x@y.z", "+@."), "+1%20%28555%29%7Ex@y.z");
    EXPECT_EQ(percentEncodedKeepingAlphanumerics("\xC3\xA9", ""), "%C3%A9");
}

}  // namespace
}  // namespace nimbret
