// The XML parts of word-processor documents: any bytes, as the main part of a DOCX and of an ODT, give valid
// UTF-8 or nothing.

#include <cstdint>
#include <string>

#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/documents/OfficeTextReader.h"
#include "platform/text/UTF8.h"
#include "support/ZipFiles.h"

namespace nimbret::fuzz {

// Each seed is bare XML rather than a zip, since the entry point builds the archive itself.
// Mutations therefore change the markup and leave the container whole.
void writeSeeds(const Seeds& seeds) {
    // Covers text split over runs, deleted text, a field instruction and a text box whose words
    // stand in both Choice and Fallback.
    seeds.add("word",
              R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">
  <w:body>
    <w:p><w:r><w:t>Caf&#233; </w:t></w:r><w:r><w:t xml:space="preserve">au lait</w:t><w:tab/><w:t>2 &amp; 3</w:t></w:r></w:p>
    <w:p><w:r><w:t>one</w:t><w:br/><w:cr/></w:r><w:del><w:r><w:delText>gone</w:delText></w:r></w:del>
      <w:r><w:instrText> PAGE </w:instrText></w:r></w:p>
    <w:p><w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p></w:txbxContent></mc:Choice>
      <mc:Fallback><w:t>box</w:t></mc:Fallback></mc:AlternateContent></w:r></w:p><w:p/>
  </w:body>
</w:document>)");
    // Line breaks and runs of spaces in the source collapse in this format, so real ones need
    // elements: text:s with c="3" means three spaces, without c one.
    seeds.add("open-document",
              R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
    xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0">
  <office:body><office:text>
      <text:h text:outline-level="1">Heading</text:h>
      <text:p>  Spread
         over   lines<text:s text:c="3"/>spaced<text:tab/>tabbed<text:line-break/>broken<text:s/></text:p>
      <text:p>Noted<office:annotation><text:p>comment</text:p></office:annotation> <text:span>in a span</text:span></text:p>
      <text:tracked-changes><text:changed-region><text:deletion><text:p>gone</text:p></text:deletion></text:changed-region></text:tracked-changes>
  </office:text></office:body>
</office:document-content>)");
    // Combines an internal entity, an external one naming a local file, CDATA and a character
    // reference that takes four bytes in UTF-8.
    seeds.add("entities",
              "<!DOCTYPE d [<!ENTITY x \"expanded\"><!ENTITY y SYSTEM \"file:///etc/hostname\">]>"
              "<d><![CDATA[<raw>]]>&x;&y;&#x1F600;</d>");
    // The lone byte E9 is é in the declared encoding but ill-formed as UTF-8, so copying it
    // through unconverted would break the promise.
    seeds.add("latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><d>caf\xE9</d>");
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string xml(reinterpret_cast<const char*>(data), size);
    // Both part names hold the same bytes, so every input, whichever format its seed came from,
    // reaches both readers.
    const std::string archive = testsupport::zipOf({{"word/document.xml", xml}, {"content.xml", xml}});
    if (const auto text = documents::readWordDocument(archive))
        NIMBRET_PROMISE(utf8::repaired(*text) == *text);
    if (const auto text = documents::readOpenDocumentText(archive))
        NIMBRET_PROMISE(utf8::repaired(*text) == *text);
    return 0;
}
