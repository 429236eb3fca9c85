#include <gtest/gtest.h>

#include <string>

#include "NimbretCore/indexing/WebPageScrubber.h"
#include "indexing/WebPagePatterns.h"

namespace nimbret {
namespace {

std::string repeated(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

using testsupport::scrubbedByPatterns;

TEST(WebPageScrubber, MarkupStepsGiveThePatternsResults) {
    const char* pages[] = {
        "<html><head><title>T</title></head><body><p>Hello <b>world</b></p></body></html>",
        "before<script>var a = 1 < 2;</script>after<SCRIPT type=x>b()</ScRiPt>end",
        "<script>one</script><script>two</script>",
        "<script><script>nested</script>tail</script>",
        "<script>never closed <p>text</p>",
        "<script>x</script><script>never closed",
        "<style>p { color: red }</style><STYLE>\n.a{}\n</style >kept</style>",
        "a<\xC5\xBF"
        "cript>long s</script>b",  // U+017F folds to "s"
        "<!-- one --> text <!-- two -->",
        "<!--> not closed by itself -->x",
        "<!-- unclosed <b>bold</b>",
        "a < b and c > d",
        "<> empty <a<b>c> x<",
        "1 < 2 < 3 with no close",
        "tag at the end <",
        "<p\nclass=\"multi\nline\">caf\xC3\xA9 \xE2\x82\xAC</p>",
        "",
    };
    for (const char* page : pages) {
        EXPECT_EQ(scrubbedWebPage(page), scrubbedByPatterns(page)) << page;
    }
}

TEST(WebPageScrubber, PagesFullOfUnclosedOpeningsScrubTheSame) {
    // Every opening is unclosed, so the patterns would try again from each of them. The linear scans give the
    // patterns' results; they are compared on pages small enough for the patterns.
    const std::string pages[] = {
        repeated("<script ", 2000), repeated("<style>", 2000) + "</style>",  repeated("<!-- ", 2000),
        repeated("<a ", 2000),      repeated("x <script> y <!-- z < ", 500),
    };
    for (const std::string& page : pages) EXPECT_EQ(scrubbedWebPage(page), scrubbedByPatterns(page));
    // A megabyte of them scrubs to the same text.
    const std::string large = repeated("<a ", 350'000);
    EXPECT_EQ(scrubbedWebPage(large), large);
}

TEST(WebPageScrubber, SixEntitiesAreDecodedAndNoOther) {
    EXPECT_EQ(scrubbedWebPage("a&nbsp;b &amp; &lt;c&gt; &quot;d&quot; &#39;e&#39;"), "a b & <c> \"d\" 'e'");
    EXPECT_EQ(scrubbedWebPage("caf&eacute; &#233; &copy;"), "caf&eacute; &#233; &copy;");
    // Markup goes before entities are decoded, so an escaped tag stays as text.
    EXPECT_EQ(scrubbedWebPage("&lt;b&gt;bold&lt;/b&gt;"), "<b>bold</b>");
    EXPECT_EQ(scrubbedWebPage("<p>x</p>\n\n  <p>y</p>"), " x \n\n   y ");
}

}  // namespace
}  // namespace nimbret
