// Message bodies stored as archived attributed strings: any blob gives a text or nothing without reading
// outside it; a text is valid UTF-8, and a body written around it gives it back.

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "messages/AttributedBody.h"
#include "platform/text/UTF8.h"
#include "tests/messages/AttributedBodies.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    seeds.add("short", testsupport::attributedBody("Dinner at eight?"));
    seeds.add("form-81", testsupport::attributedBody("café ☕ — on the way", 0x81));
    seeds.add("form-82", testsupport::attributedBody("a longer message\nwith a line break", 0x82));
    seeds.add("long", testsupport::attributedBody(std::string(300, 'x')));
    seeds.add("object", testsupport::attributedBody("see \xEF\xBF\xBC this"));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past the blob.
    const std::vector<std::uint8_t> blob(data, data + size);
    const auto text = AttributedBody::string(blob);
    if (!text) return 0;
    NIMBRET_PROMISE(!text->empty());
    NIMBRET_PROMISE(utf8::repaired(*text) == *text);
    NIMBRET_PROMISE(AttributedBody::string(testsupport::attributedBody(*text)) == text);
    return 0;
}
