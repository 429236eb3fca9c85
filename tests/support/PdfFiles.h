#pragma once

// Writers of PDF files and pictures of printed text for tests, fuzz seeds and benchmarks: pages of text drawn
// with cairo in DejaVu Sans (which the text layer then holds as real text), pages that hold only a picture
// (a scanned page), and small hand-written files (locked, with odd page boxes). Header-only; each writer
// throws std::runtime_error when cairo refuses.

#include <cairo-pdf.h>
#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/documents/BitmapImage.h"
#include "support/ImageFiles.h"

namespace nimbret::testsupport {

// `text` broken into lines of at most `columns` bytes at spaces (a longer word stands alone); "\n" always
// breaks.
inline std::vector<std::string> wrapped(std::string_view text, std::size_t columns) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('\n', start), text.size());
        std::string line;
        for (std::size_t word = start; word < end;) {
            const std::size_t space = std::min(text.find(' ', word), end);
            const std::string_view piece = text.substr(word, space - word);
            if (!line.empty() && line.size() + 1 + piece.size() > columns) {
                lines.push_back(line);
                line.clear();
            }
            if (!line.empty()) line += ' ';
            line += piece;
            word = space + 1;
        }
        lines.push_back(line);
        start = end + 1;
    }
    return lines;
}

namespace detail {

inline void checkCairo(cairo_status_t status, const char* what) {
    if (status != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string(what) + ": " + cairo_status_to_string(status));
}

inline void drawLines(cairo_t* cairo, const std::vector<std::string>& lines, double fontSize, double margin) {
    cairo_set_source_rgb(cairo, 0, 0, 0);
    cairo_select_font_face(cairo, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cairo, fontSize);
    double baseline = margin + fontSize;
    for (const std::string& line : lines) {
        cairo_move_to(cairo, margin, baseline);
        cairo_show_text(cairo, line.c_str());
        baseline += fontSize * 1.5;
    }
}

}  // namespace detail

// A white RGB picture of `width` × `height` pixels with `lines` printed on it in black, `fontSize` pixels
// high, from its top left corner.
inline Raster textPicture(const std::vector<std::string>& lines, int width, int height,
                          double fontSize = 28) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cairo = cairo_create(surface);
    cairo_set_source_rgb(cairo, 1, 1, 1);
    cairo_paint(cairo);
    detail::drawLines(cairo, lines, fontSize, fontSize);
    cairo_destroy(cairo);
    cairo_surface_flush(surface);
    const cairo_status_t status = cairo_surface_status(surface);
    Raster raster = makeRaster(width, height);
    if (status == CAIRO_STATUS_SUCCESS) {
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                std::uint32_t word;
                std::memcpy(&word, data + y * stride + x * 4, 4);
                std::uint8_t* pixel = raster.at(x, y);
                pixel[0] = std::uint8_t(word >> 16);
                pixel[1] = std::uint8_t(word >> 8);
                pixel[2] = std::uint8_t(word);
            }
        }
    }
    cairo_surface_destroy(surface);
    detail::checkCairo(status, "drawing a text picture");
    return raster;
}

// `raster` (RGB) as an opaque bitmap.
inline BitmapImage bitmapOf(const Raster& raster) {
    std::vector<std::uint8_t> rgba(std::size_t(raster.width) * raster.height * 4, 255);
    for (std::size_t i = 0, n = std::size_t(raster.width) * raster.height; i < n; ++i)
        std::memcpy(&rgba[i * 4], &raster.bytes[i * 3], 3);
    return BitmapImage(raster.width, raster.height, std::move(rgba), AlphaMode::opaque);
}

// One page of a PDF made by writePdf: a picture filling the page (a scanned page) and lines of text over it,
// on a page of `width` × `height` points.
struct PdfPageContent {
    std::vector<std::string> lines;
    std::optional<Raster> picture;
    double width = 612;
    double height = 792;
    double fontSize = 11;
};

// A page of text lines, and a page that is one picture filling it.
inline PdfPageContent textPage(std::vector<std::string> lines, double fontSize = 11, double width = 612,
                               double height = 792) {
    PdfPageContent page;
    page.lines = std::move(lines);
    page.fontSize = fontSize;
    page.width = width;
    page.height = height;
    return page;
}
inline PdfPageContent picturePage(Raster picture, double width = 612, double height = 792) {
    PdfPageContent page;
    page.picture = std::move(picture);
    page.width = width;
    page.height = height;
    return page;
}

// Writes a PDF with one page per entry of `pages` (a PDF without pages when it is empty).
inline void writePdf(const std::filesystem::path& file, const std::vector<PdfPageContent>& pages) {
    const double firstWidth = pages.empty() ? 612 : pages.front().width;
    const double firstHeight = pages.empty() ? 792 : pages.front().height;
    cairo_surface_t* surface = cairo_pdf_surface_create(file.c_str(), firstWidth, firstHeight);
    cairo_t* cairo = cairo_create(surface);
    for (const PdfPageContent& page : pages) {
        cairo_pdf_surface_set_size(surface, page.width, page.height);
        if (page.picture) {
            const Raster& raster = *page.picture;
            cairo_surface_t* image =
                cairo_image_surface_create(CAIRO_FORMAT_RGB24, raster.width, raster.height);
            cairo_surface_flush(image);
            unsigned char* data = cairo_image_surface_get_data(image);
            const int stride = cairo_image_surface_get_stride(image);
            for (int y = 0; y < raster.height; ++y) {
                for (int x = 0; x < raster.width; ++x) {
                    const std::uint8_t* pixel = raster.at(x, y);
                    const std::uint32_t word =
                        0xff000000u | std::uint32_t(pixel[0]) << 16 | std::uint32_t(pixel[1]) << 8 | pixel[2];
                    std::memcpy(data + y * stride + x * 4, &word, 4);
                }
            }
            cairo_surface_mark_dirty(image);
            cairo_save(cairo);
            cairo_scale(cairo, page.width / raster.width, page.height / raster.height);
            cairo_set_source_surface(cairo, image, 0, 0);
            cairo_paint(cairo);
            cairo_restore(cairo);
            cairo_surface_destroy(image);
        }
        detail::drawLines(cairo, page.lines, page.fontSize, 54);
        cairo_show_page(cairo);
    }
    cairo_destroy(cairo);
    cairo_surface_finish(surface);
    const cairo_status_t status = cairo_surface_status(surface);
    cairo_surface_destroy(surface);
    detail::checkCairo(status, "writing a PDF");
}

// The bytes of a PDF whose numbered objects are `objects` (object n + 1 is objects[n], written between
// "obj" and "endobj"), with a correct cross-reference table and `trailer` added to the trailer dictionary
// after /Size and /Root 1 0 R.
inline std::string handWrittenPdf(const std::vector<std::string>& objects, std::string_view trailer = {}) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<std::size_t> offsets;
    for (std::size_t n = 0; n < objects.size(); ++n) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(n + 1) + " 0 obj\n" + objects[n] + "\nendobj\n";
    }
    const std::size_t table = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char entry[24];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", offset);
        pdf += entry;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R " +
           std::string(trailer) + " >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
    return pdf;
}

// A page of handWrittenPages: its media box (the inside of the array, as "0 0 612 792") and its text in a
// standard font, one line for each line of `text`.
struct HandWrittenPage {
    std::string mediaBox = "0 0 612 792";
    std::string text;
};

// The bytes of a PDF with `pages`, for page boxes that a drawing library would refuse to write.
inline std::string handWrittenPages(const std::vector<HandWrittenPage>& pages) {
    const std::size_t font = 3 + 2 * pages.size();  // the object number of the font all pages share
    std::string kids;
    for (std::size_t n = 0; n < pages.size(); ++n) kids += std::to_string(3 + 2 * n) + " 0 R ";
    std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>"};
    for (std::size_t n = 0; n < pages.size(); ++n) {
        std::string content = "BT /F1 9 Tf 11 TL 20 700 Td";
        for (const std::string& line : wrapped(pages[n].text, 1000)) content += " (" + line + ") Tj T*";
        content += " ET";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [" + pages[n].mediaBox + "] /Contents " +
                          std::to_string(4 + 2 * n) + " 0 R /Resources << /Font << /F1 " +
                          std::to_string(font) + " 0 R >> >> >>");
        objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content +
                          "\nendstream");
    }
    objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    return handWrittenPdf(objects);
}

inline void writeFile(const std::filesystem::path& file, std::string_view bytes) {
    writeBytes(file, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// A one-page PDF encrypted under a user password that is not empty: it opens only as locked.
inline std::string lockedPdf() {
    const std::string key(64, 'a');  // 32 bytes in hexadecimal: not what the empty password gives
    return handWrittenPdf(
        {
            "<< /Type /Catalog /Pages 2 0 R >>",
            "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
            "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
            "<< /Filter /Standard /V 1 /R 2 /O <" + key + "> /U <" + key + "> /P -44 >>",
        },
        "/Encrypt 4 0 R /ID [<00112233445566778899aabbccddeeff> <00112233445566778899aabbccddeeff>]");
}

}  // namespace nimbret::testsupport
