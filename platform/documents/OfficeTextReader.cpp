/*
 * Extracts plain text from zipped word-processor files by streaming one XML part through a small
 * state machine. readPart fetches the part and gives it to walk, which pulls nodes one at a time
 * and turns them into start, characters and end calls on a collector. The collector decides from
 * its own nesting state which text counts, and take hands over the result once walk has succeeded.
 * A failure at any point yields no text rather than part of it.
 */
#include "platform/documents/OfficeTextReader.h"

#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/documents/ZipArchive.h"

namespace nimbret::documents {

namespace {

constexpr const char* wordMain = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
constexpr const char* wordStrict = "http://purl.oclc.org/ooxml/wordprocessingml/main";
constexpr const char* markupCompatibility = "http://schemas.openxmlformats.org/markup-compatibility/2006";
constexpr const char* openDocumentText = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr const char* openDocumentOffice = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr int largestSpaceCount = 1024;

struct ReaderFreer {
    void operator()(xmlTextReaderPtr reader) const { xmlFreeTextReader(reader); }
};

// Malformed XML still makes the read return -1, which walk turns into false, so dropping the
// messages hides no failure.
void ignoreErrors(void*, xmlErrorPtr) {}

// One element as the walk sees it.
struct Element {
    std::string_view name;   // local name
    std::string_view space;  // namespace URI
    bool empty = false;      // <x/>: no end follows
    xmlTextReaderPtr reader = nullptr;

    bool is(const char* ns, const char* local) const { return space == ns && name == local; }
};

// What a format makes of the elements and texts of its XML part.
class TextCollector {
  public:
    virtual ~TextCollector() = default;
    // Called at an element's start; returns false to skip the element and everything in it.
    virtual bool start(const Element& element) = 0;
    // Called only for elements whose start returned true. For an empty element it follows start at
    // once, so collectors check `empty` before undoing any nesting.
    virtual void end(const Element& element) = 0;
    // One element's text may arrive in several calls, split by child elements or CDATA sections.
    // The view lasts only until the reader moves on, so collectors copy what they keep.
    virtual void characters(std::string_view text) = 0;
    // The length of the text collected so far.
    virtual std::size_t size() const = 0;
};

// libxml2 gives null for an element without a namespace; the resulting empty view matches none of
// the namespace constants.
std::string_view view(const xmlChar* text) {
    return text ? std::string_view(reinterpret_cast<const char*>(text)) : std::string_view();
}

// Walks `xml` and feeds `collector`; false when the XML is not well-formed or the text grows past
// largestPart (an element that stands for many spaces makes the text longer than its XML).
bool walk(const std::string& xml, TextCollector& collector) {
    static std::once_flag initialised;
    // libxml2's global set-up must be finished before parsers run on several threads; concurrent
    // first callers wait here for it.
    std::call_once(initialised, [] { xmlInitParser(); });
    if (xml.size() > static_cast<std::size_t>(INT_MAX)) return false;
    std::unique_ptr<xmlTextReader, ReaderFreer> reader(
        xmlReaderForMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                           XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
    if (!reader) return false;
    xmlTextReaderSetStructuredErrorHandler(reader.get(), ignoreErrors, nullptr);
    std::vector<Element> open;  // the started elements not yet ended
    int result = xmlTextReaderRead(reader.get());
    while (result == 1) {
        bool skip = false;
        switch (xmlTextReaderNodeType(reader.get())) {
            case XML_READER_TYPE_ELEMENT: {
                Element element{view(xmlTextReaderConstLocalName(reader.get())),
                                view(xmlTextReaderConstNamespaceUri(reader.get())),
                                xmlTextReaderIsEmptyElement(reader.get()) == 1, reader.get()};
                if (!collector.start(element)) {
                    skip = !element.empty;
                } else if (element.empty) {
                    collector.end(element);
                } else {
                    // The names live in the reader's dictionary for as long as the reader does.
                    open.push_back(element);
                }
                break;
            }
            case XML_READER_TYPE_END_ELEMENT:
                if (!open.empty()) {
                    collector.end(open.back());
                    open.pop_back();
                }
                break;
            // White-space-only nodes are passed on too: a lone space between two spans separates
            // words, and dropping it would join them. The collectors decide what counts.
            case XML_READER_TYPE_TEXT:
            case XML_READER_TYPE_CDATA:
            case XML_READER_TYPE_SIGNIFICANT_WHITESPACE:
            case XML_READER_TYPE_WHITESPACE:
                collector.characters(view(xmlTextReaderConstValue(reader.get())));
                break;
            default:
                break;
        }
        if (collector.size() > largestPart) return false;
        // Next jumps past the whole subtree and its end tag. A refused element was never pushed on
        // `open`, so the later end tags still match.
        result = skip ? xmlTextReaderNext(reader.get()) : xmlTextReaderRead(reader.get());
    }
    // 0 is the regular end of the document and -1 a parse error, so an error late in the part
    // discards everything collected before it.
    return result == 0;
}

// Keeps one kind per open element, so the top of the stack is the parent of whatever comes next.
// Only text directly inside a `t` is copied: a run holding `t` "a", `tab` and `t` "b" gives
// "a\tb".
class WordCollector final : public TextCollector {
  public:
    bool start(const Element& element) override {
        if (element.is(markupCompatibility, "Fallback")) return false;
        const bool word = element.space == wordMain || element.space == wordStrict;
        if (word && (element.name == "delText" || element.name == "instrText")) return false;
        // The parent must be a run because paragraph properties also use `tab`, there to define a
        // tab stop, which must not put a character in the text.
        const bool inRun = !kinds_.empty() && kinds_.back() == Kind::run;
        if (word && inRun && element.name == "tab") text_.push_back('\t');
        if (word && inRun && (element.name == "br" || element.name == "cr")) text_.push_back('\n');
        // An empty element has no children that would ask for their parent, and end pops nothing
        // for it, so pushes and pops stay paired.
        if (!element.empty) {
            Kind kind = Kind::other;
            if (word && element.name == "r") kind = Kind::run;
            if (word && element.name == "t") kind = Kind::text;
            kinds_.push_back(kind);
        }
        return true;
    }
    void end(const Element& element) override {
        if (!element.empty && !kinds_.empty()) kinds_.pop_back();
        if ((element.space == wordMain || element.space == wordStrict) && element.name == "p")
            text_.push_back('\n');
    }
    void characters(std::string_view text) override {
        if (!kinds_.empty() && kinds_.back() == Kind::text) text_.append(text);
    }
    std::size_t size() const override { return text_.size(); }
    std::string take() { return std::move(text_); }

  private:
    enum class Kind { other, run, text };
    std::vector<Kind> kinds_;
    std::string text_;
};

// Collapses white space while copying. Elements such as spans leave collapsed_ alone, so a run of
// white space that crosses their borders still counts as one: "a " followed by a span holding " b"
// gives "a b".
class OpenDocumentCollector final : public TextCollector {
  public:
    bool start(const Element& element) override {
        if (element.is(openDocumentOffice, "annotation") || element.is(openDocumentText, "tracked-changes"))
            return false;
        if (element.space != openDocumentText) return true;
        if (element.name == "p" || element.name == "h") {
            // A count, not a flag, because paragraphs can nest, as in a text box anchored inside
            // one; text after the inner paragraph still belongs to the outer. Empty ones are left
            // out here and in end alike.
            if (!element.empty) ++paragraphs_;
            collapsed_ = true;  // white space at a paragraph's start is dropped
        } else if (paragraphs_ > 0 && element.name == "tab") {
            text_.push_back('\t');
            collapsed_ = false;
        } else if (paragraphs_ > 0 && element.name == "line-break") {
            text_.push_back('\n');
            collapsed_ = false;
        } else if (paragraphs_ > 0 && element.name == "s") {
            // These spaces come on top of a collapsed one: "a", a space and an `s` with count 2
            // give "a" and three spaces. Clearing collapsed_ then keeps a plain space that
            // follows.
            text_.append(static_cast<std::size_t>(spaceCount(element)), ' ');
            collapsed_ = false;
        }
        return true;
    }
    void end(const Element& element) override {
        if (element.space == openDocumentText && (element.name == "p" || element.name == "h")) {
            if (!element.empty && paragraphs_ > 0) --paragraphs_;
            text_.push_back('\n');
            collapsed_ = true;
        }
    }
    void characters(std::string_view text) override {
        if (paragraphs_ == 0) return;
        for (char c : text) {
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                if (!collapsed_) text_.push_back(' ');
                collapsed_ = true;
            } else {
                text_.push_back(c);
                collapsed_ = false;
            }
        }
    }
    std::size_t size() const override { return text_.size(); }
    std::string take() { return std::move(text_); }

  private:
    // A missing, non-numeric or non-positive count reads as 1 and a large one is capped: "3" gives
    // 3, "0" gives 1, "5000" gives 1024. The cap is applied to the long, before narrowing to int.
    static int spaceCount(const Element& element) {
        xmlChar* value = xmlTextReaderGetAttributeNs(element.reader, reinterpret_cast<const xmlChar*>("c"),
                                                     reinterpret_cast<const xmlChar*>(openDocumentText));
        if (!value) return 1;
        long count = std::strtol(reinterpret_cast<const char*>(value), nullptr, 10);
        xmlFree(value);
        if (count < 1) return 1;
        return count > largestSpaceCount ? largestSpaceCount : static_cast<int>(count);
    }

    int paragraphs_ = 0;     // paragraphs and headings open around the current node
    bool collapsed_ = true;  // the last character written was collapsed white space, or none was written
    std::string text_;
};

template <class Collector>
std::optional<std::string> readPart(std::string_view bytes, const char* part) {
    const std::optional<std::string> xml = readZipEntry(bytes, part, largestPart);
    if (!xml) return std::nullopt;
    Collector collector;
    if (!walk(*xml, collector)) return std::nullopt;
    return collector.take();
}

}  // namespace

// Only the main part is read; headers, footers and footnotes are stored in parts of their own and
// do not appear.
std::optional<std::string> readWordDocument(std::string_view bytes) {
    return readPart<WordCollector>(bytes, "word/document.xml");
}

std::optional<std::string> readOpenDocumentText(std::string_view bytes) {
    return readPart<OpenDocumentCollector>(bytes, "content.xml");
}

}  // namespace nimbret::documents
