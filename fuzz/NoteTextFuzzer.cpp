// Note bodies of the Notes store: any blob gives a text or nothing without reading outside it or inflating
// past the limit; a text is valid UTF-8 without object placeholders, and a body written around it gives it
// back, gzip'd and bare.

#include "NimbretCore/indexing/NotesReader.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/text/UTF8.h"
#include "tests/indexing/NoteBodies.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    seeds.add("gzip", testsupport::gzipMember(testsupport::noteMessage("Groceries\n\nmilk, eggs")));
    seeds.add("header-fields",
              testsupport::gzipMember(testsupport::noteMessage("café \xEF\xBF\xBC ☕"),
                                      {.extra = {1, 2, 3}, .name = "n", .comment = "c", .headerCRC = true}));
    seeds.add("bare", testsupport::noteMessage("uncompressed body"));
    seeds.add("long", testsupport::gzipMember(testsupport::noteMessage(std::string(3000, 'x'))));
    seeds.add("empty-text", testsupport::gzipMember(testsupport::noteMessage("")));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past the body.
    const std::vector<std::uint8_t> body(data, data + size);
    if (const auto inflated = NotesReader::gunzip(body))
        NIMBRET_PROMISE(inflated->size() <= NotesReader::inflatedLimit);
    const auto text = NotesReader::noteText(body);
    if (!text) return 0;
    NIMBRET_PROMISE(utf8::repaired(*text) == *text);
    NIMBRET_PROMISE(text->find("\xEF\xBF\xBC") == std::string::npos);
    NIMBRET_PROMISE(NotesReader::noteText(testsupport::gzipMember(testsupport::noteMessage(*text))) == text);
    NIMBRET_PROMISE(NotesReader::noteText(testsupport::noteMessage(*text)) == text);
    return 0;
}
