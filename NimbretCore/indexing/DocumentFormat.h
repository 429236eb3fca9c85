#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace nimbret {

// How the text of a document file is read.
enum class DocumentFormat {
    plainText,         // strict UTF-8, else with the encoding detected
    webPage,           // UTF-8 with its markup scrubbed
    richText,          // RTF
    wordDocument,      // Office Open XML ("docx")
    openDocumentText,  // OpenDocument ("odt")
};

// A document extension, lower-cased and without the dot, and the format its files are read in; no format for
// a document type that has no reader ("doc"). The file source makes document items of exactly these
// extensions, and the extractor reads them by this table.
struct DocumentType {
    std::string_view extension;
    std::optional<DocumentFormat> format;
};

inline constexpr std::array<DocumentType, 9> documentTypes{{
    {"txt", DocumentFormat::plainText},
    {"md", DocumentFormat::plainText},
    {"markdown", DocumentFormat::plainText},
    {"rtf", DocumentFormat::richText},
    {"html", DocumentFormat::webPage},
    {"htm", DocumentFormat::webPage},
    {"docx", DocumentFormat::wordDocument},
    {"doc", std::nullopt},
    {"odt", DocumentFormat::openDocumentText},
}};

// Whether files of `format` are plain text or web pages, to which a lower size limit and the
// generated-folder test apply.
constexpr bool isPlainText(DocumentFormat format) {
    return format == DocumentFormat::plainText || format == DocumentFormat::webPage;
}

}  // namespace nimbret
