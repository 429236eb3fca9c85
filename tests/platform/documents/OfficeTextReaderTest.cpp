/*
 * Checks that text is pulled out of Word and OpenDocument archives as plain text, and that damaged
 * or oversized input gives an empty result instead. The tests build their archives in memory with
 * `zipOf`, then pass the bytes to `readWordDocument`, `readOpenDocumentText` or, one level lower,
 * `readZipEntry`. The two XML constants are shared: the first two tests compare their full text,
 * and the damage test reuses them as good input to break. No state passes from one test to the
 * next.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/documents/OfficeTextReader.h"
#include "platform/documents/ZipArchive.h"
#include "support/ZipFiles.h"

namespace nimbret::documents {
namespace {

using testsupport::zipOf;

// Several elements here must leave no trace in the text: the tab stop inside `w:tabs`, the deleted
// run and the field instruction. The box appears under both `mc:Choice` and `mc:Fallback`, so a
// reader that took both branches would give "box" twice.
const std::string wordDocument = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"
    xmlns:mc="http://schemas.openxmlformats.org/markup-compatibility/2006">
  <w:body>
    <w:p><w:pPr><w:tabs><w:tab w:val="left" w:pos="720"/></w:tabs></w:pPr>
      <w:r><w:t>Caf&#233; </w:t></w:r><w:r><w:t xml:space="preserve">au lait</w:t><w:tab/><w:t>2 &amp; 3</w:t></w:r>
    </w:p>
    <w:p><w:r><w:t>line one</w:t><w:br/><w:t>line two</w:t></w:r>
      <w:del><w:r><w:delText>deleted</w:delText></w:r></w:del>
      <w:r><w:instrText> PAGE </w:instrText></w:r></w:p>
    <w:p><w:r><mc:AlternateContent><mc:Choice Requires="wps"><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p></w:txbxContent></mc:Choice>
      <mc:Fallback><w:txbxContent><w:p><w:r><w:t>box</w:t></w:r></w:p></w:txbxContent></mc:Fallback></mc:AlternateContent></w:r></w:p>
    <w:p/>
  </w:body>
</w:document>)";

// The annotation and the tracked deletion hold paragraphs of their own, which must not reach the
// text. Line ends and indents inside a paragraph count as one space, while `text:s` with a count
// of 3 gives three real ones.
const std::string openDocument = R"(<?xml version="1.0" encoding="UTF-8"?>
<office:document-content xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0"
    xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" xmlns:dc="http://purl.org/dc/elements/1.1/">
  <office:automatic-styles/>
  <office:body>
    <office:text>
      <text:h text:outline-level="1">Heading</text:h>
      <text:p>  Spread
         over   lines<text:s text:c="3"/>spaced<text:tab/>tabbed<text:line-break/>broken</text:p>
      <text:p>Noted<office:annotation><dc:creator>A</dc:creator><text:p>comment</text:p></office:annotation> text
        <text:span>in a span</text:span></text:p>
      <text:p/>
      <text:tracked-changes><text:changed-region><text:deletion><text:p>gone</text:p></text:deletion></text:changed-region></text:tracked-changes>
    </office:text>
  </office:body>
</office:document-content>)";

TEST(OfficeTextReader, WordDocumentsKeepParagraphsTabsAndBreaks) {
    const std::string docx =
        zipOf({{"[Content_Types].xml", "<Types/>"}, {"word/document.xml", wordDocument}});
    // The three line ends after "box" come from the paragraph in the box, the paragraph around it
    // and the empty `w:p` at the end.
    EXPECT_EQ(readWordDocument(docx), "Caf\xC3\xA9 au lait\t2 & 3\nline one\nline two\nbox\n\n\n");
}

TEST(OfficeTextReader, OpenDocumentTextsKeepParagraphsAndCollapseWhiteSpace) {
    const std::string odt =
        zipOf({{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", openDocument}});
    EXPECT_EQ(readOpenDocumentText(odt),
              "Heading\nSpread over lines   spaced\ttabbed\nbroken\nNoted text in a span\n\n");
}

TEST(OfficeTextReader, DamagedDocumentsAreUnreadable) {
    const std::string docx = zipOf({{"word/document.xml", wordDocument}});
    const std::string odt = zipOf({{"content.xml", openDocument}});
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Each case fails at a different stage: no archive at all, an archive cut in half, a sound
    // archive lacking the part, and a part whose XML does not parse.
    const Case wordCases[] = {
        {"empty", ""},
        {"no zip", wordDocument},
        {"truncated", docx.substr(0, docx.size() / 2)},
        {"without the part", zipOf({{"word/other.xml", wordDocument}})},
        {"not well-formed", zipOf({{"word/document.xml", "<w:document><w:body><w:p>"}})},
        {"mismatched tags", zipOf({{"word/document.xml", "<a><b></a></b>"}})},
        {"external entity", zipOf({{"word/document.xml",
                                    "<!DOCTYPE d [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><d>&x;</d>"}})},
    };
    for (const Case& c : wordCases) {
        const auto text = readWordDocument(c.bytes);
        // Wrapping the name in a `string_view` compares characters; `==` on two `const char*`
        // would compare addresses.
        if (std::string_view(c.name) == "external entity") {
            // Never loaded: the reference gives no text, or the part is refused.
            EXPECT_TRUE(!text || text->find("root") == std::string::npos) << c.name;
        } else {
            EXPECT_FALSE(text) << c.name;
        }
    }
    // A ZIP archive ends with a record of at least 22 bytes that locates its directory, so losing
    // 10 bytes breaks that record though the entry's data is intact.
    EXPECT_FALSE(readOpenDocumentText(odt.substr(0, odt.size() - 10)));
    // This archive is whole, but it has no `content.xml`.
    EXPECT_FALSE(readOpenDocumentText(docx));
}

TEST(OfficeTextReader, PartsThatInflatePastTheCapAreRefused) {
    // 65 MiB of zeros deflate to a small archive.
    const std::string bomb = zipOf({{"word/document.xml", std::string(largestPart + (1 << 20), ' ')},
                                    {"content.xml", std::string(largestPart + (1 << 20), ' ')}});
    // The archive stays under 1 MiB, so its own size does not show that each part inflates to 1
    // MiB more than `largestPart`.
    EXPECT_LT(bomb.size(), 1u << 20);
    EXPECT_FALSE(readWordDocument(bomb));
    EXPECT_FALSE(readOpenDocumentText(bomb));
    // Below the cap the same archive reads; at a smaller limit its entry is refused.
    const std::string small = zipOf({{"content.xml", std::string(4096, 'a')}});
    // The limit is inclusive: 4096 bytes pass at 4096. At 4095 the result is empty, not a
    // shortened entry.
    EXPECT_EQ(readZipEntry(small, "content.xml", 4096), std::string(4096, 'a'));
    EXPECT_FALSE(readZipEntry(small, "content.xml", 4095));
}

TEST(OfficeTextReader, TextsLongerThanTheCapAreRefused) {
    // Each element of 24 bytes stands for 1024 spaces: 1.7 MB of XML would make 72 MB of text.
    std::string spaces;
    for (int i = 0; i < 70'000; ++i) spaces += "<text:s text:c=\"1024\"/>";
    const std::string xml =
        "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
        "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>"
        "<text:p>a" +
        spaces + "b</text:p></office:text></office:body></office:document-content>";
    // The XML must fit under the part cap, or the refusal below could come from that cap instead
    // of from the 70,000 × 1024 = 71,680,000 spaces it expands to.
    ASSERT_LT(xml.size(), largestPart);
    EXPECT_FALSE(readOpenDocumentText(zipOf({{"content.xml", xml}})));
}

TEST(OfficeTextReader, EntriesThatClaimLessThanTheyHoldAreRefused) {
    // The sizes in both headers say 16 bytes; the stream inflates to 4096.
    std::string archive = zipOf({{"content.xml", std::string(4096, 'a')}});
    // Overwrites the four-byte, little-endian uncompressed size that lies `sizeOffset` bytes after
    // the signature. The archive has one entry, so the first match is the right header.
    // `ASSERT_NE` leaves only the lambda when it fails, not the test.
    auto patch = [&](const std::string& signature, std::size_t sizeOffset) {
        const std::size_t at = archive.find(signature);
        ASSERT_NE(at, std::string::npos);
        archive[at + sizeOffset] = 16;
        archive[at + sizeOffset + 1] = 0;
        archive[at + sizeOffset + 2] = 0;
        archive[at + sizeOffset + 3] = 0;
    };
    // The uncompressed size sits at offset 22 in the local header and at 24 in the central
    // directory record.
    patch(std::string("PK\x03\x04", 4), 22);
    patch(std::string("PK\x01\x02", 4), 24);
    // The limit of 1024 lies between the claimed 16 and the real 4096, so comparing the claimed
    // size with the limit is not enough to stop the entry.
    const auto entry = readZipEntry(archive, "content.xml", 1024);
    // Both refusing the entry and returning no more than the claimed 16 bytes are accepted.
    EXPECT_TRUE(!entry || entry->size() <= 16);
}

}  // namespace
}  // namespace nimbret::documents
