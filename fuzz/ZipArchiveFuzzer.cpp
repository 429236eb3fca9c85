// Zip containers of word-processor documents: any bytes, read as an archive, give an entry no larger than the
// limit it was read with (inflation stops there, whatever the entry claims) or nothing; the document readers
// give valid UTF-8 or nothing.

#include <cstdint>
#include <string>

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/documents/OfficeTextReader.h"
#include "platform/documents/ZipArchive.h"
#include "platform/text/UTF8.h"
#include "support/ZipFiles.h"

namespace nimbret::fuzz {

void writeSeeds(const Seeds& seeds) {
    using testsupport::zipOf;
    seeds.add("docx", zipOf({{"[Content_Types].xml", "<Types/>"},
                             {"word/document.xml",
                              "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/"
                              "main\"><w:body><w:p><w:r><w:t>Caf\xC3\xA9</w:t><w:tab/><w:br/></w:r></w:p>"
                              "</w:body></w:document>"}}));
    seeds.add("odt", zipOf({{"mimetype", "application/vnd.oasis.opendocument.text"},
                            {"content.xml",
                             "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:"
                             "office:1.0\" xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\">"
                             "<office:body><office:text><text:p>a<text:s text:c=\"3\"/>b<text:tab/></text:p>"
                             "</office:text></office:body></office:document-content>"}}));
    seeds.add("large-entry", zipOf({{"word/document.xml", std::string(3000, 'a')}}));
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    // A copy of exactly `size` bytes, so that AddressSanitizer sees any read past the archive.
    const std::string archive(reinterpret_cast<const char*>(data), size);
    constexpr std::size_t limit = 2048;
    if (const auto entry = documents::readZipEntry(archive, "word/document.xml", limit))
        NIMBRET_PROMISE(entry->size() <= limit);
    if (const auto text = documents::readWordDocument(archive))
        NIMBRET_PROMISE(utf8::repaired(*text) == *text);
    if (const auto text = documents::readOpenDocumentText(archive))
        NIMBRET_PROMISE(utf8::repaired(*text) == *text);
    return 0;
}
