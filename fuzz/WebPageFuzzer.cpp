// Web pages: the linear scans of the scrubber give what the regular expressions themselves give, on any
// page (its bytes repaired to UTF-8, as the extractor reads it), and valid UTF-8.

#include <cstdint>
#include <string>

#include "NimbretCore/indexing/WebPageScrubber.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/text/UTF8.h"
#include "tests/indexing/WebPagePatterns.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    seeds.add("page",
              "<html><head><title>T</title><style>p { color: red }</style></head><body><p>Hello "
              "<b>world</b> &amp; caf&eacute;&nbsp;&lt;x&gt; &quot;q&quot; &#39;a&#39;</p>"
              "<!-- note --><SCRIPT type=x>if (a < b) c();</ScRiPt></body></html>");
    seeds.add("unclosed", "x <script> y <!-- z < <style>w");
    seeds.add("nested", "<script><script>nested</script>tail</script><!--> -->x<> <a<b>c>");
    seeds.add("folded",
              "a<\xC5\xBF"
              "cript>long s</script>b<\xC5\xBFTYLE>c</style >d");
    seeds.add("entities", "&amp;lt; &&amp;amp; &lt;b&gt;bold&lt;/b&gt; &nbsp&nbsp;");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string page = utf8::repaired(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string text = scrubbedWebPage(page);
    NIMBRET_PROMISE(text == testsupport::scrubbedByPatterns(page));
    NIMBRET_PROMISE(utf8::repaired(text) == text);
    return 0;
}
