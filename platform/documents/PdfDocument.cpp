#include "platform/documents/PdfDocument.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-image.h>
#include <poppler-page-renderer.h>
#include <poppler-page.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <vector>

#include "platform/documents/ImageDecoding.h"
#include "platform/log/Log.h"

namespace nimbret {

namespace {

void logLibraryMessage(const std::string& message, void*) {
    // The library's messages may quote the document (names, strings), so they are private.
    log::Logger("documents").log(log::Level::debug, "PDF library: {}", log::Private(message));
}

// The library prints its diagnostics to standard error until it is given a function of ours; that function
// is process-wide, so it is installed once before the first document is opened.
void routeLibraryMessages() {
    static std::once_flag once;
    std::call_once(once, [] { poppler::set_debug_error_function(logLibraryMessage, nullptr); });
}

std::string utf8(const poppler::ustring& text) {
    const poppler::byte_array bytes = text.to_utf8();
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

PdfPage::PdfPage(std::shared_ptr<const poppler::document> document, std::shared_ptr<const poppler::page> page)
    : document_(std::move(document)), page_(std::move(page)) {}

std::string PdfPage::text() const {
    std::string text = utf8(page_->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout));
    // The library ends every page with a page break.
    if (!text.empty() && text.back() == '\f') text.pop_back();
    return text;
}

PdfBox PdfPage::mediaBox() const {
    const poppler::rectf box = page_->page_rect(poppler::media_box);
    return {box.x(), box.y(), box.width(), box.height()};
}

Picture PdfPage::render(double scale) const {
    if (!std::isfinite(scale) || scale <= 0) return nullptr;
    // The size the library will draw, checked before it allocates anything.
    const poppler::rectf visible = page_->page_rect(poppler::crop_box);
    const double width = std::round(std::fabs(visible.width()) * scale);
    const double height = std::round(std::fabs(visible.height()) * scale);
    const ImageLimits limits;
    if (!(width >= 1 && height >= 1) || width > double(limits.maxSide) || height > double(limits.maxSide) ||
        width * height > double(limits.maxPixels))
        return nullptr;

    poppler::page_renderer renderer;
    renderer.set_render_hints(poppler::page_renderer::antialiasing |
                              poppler::page_renderer::text_antialiasing);
    renderer.set_image_format(poppler::image::format_argb32);
    renderer.set_paper_color(0xffffffff);
    const double resolution = 72.0 * scale;
    const poppler::image drawn = renderer.render_page(page_.get(), resolution, resolution);
    if (!drawn.is_valid() || drawn.format() != poppler::image::format_argb32 || drawn.width() < 1 ||
        drawn.height() < 1)
        return nullptr;

    // Each pixel is a native-endian 32-bit 0xAARRGGBB word; the paper is opaque, so alpha is dropped.
    const auto columns = static_cast<std::size_t>(drawn.width());
    const auto rows = static_cast<std::size_t>(drawn.height());
    std::vector<std::uint8_t> rgba(columns * rows * 4);
    const char* data = drawn.const_data();
    for (std::size_t y = 0; y < rows; ++y) {
        const char* row = data + y * static_cast<std::size_t>(drawn.bytes_per_row());
        for (std::size_t x = 0; x < columns; ++x) {
            std::uint32_t word;
            std::memcpy(&word, row + x * 4, 4);
            std::uint8_t* out = rgba.data() + (y * columns + x) * 4;
            out[0] = std::uint8_t(word >> 16);
            out[1] = std::uint8_t(word >> 8);
            out[2] = std::uint8_t(word);
            out[3] = 255;
        }
    }
    return std::make_shared<const BitmapImage>(columns, rows, std::move(rgba), AlphaMode::opaque);
}

PdfDocument::PdfDocument(std::shared_ptr<const poppler::document> document)
    : document_(std::move(document)) {}

std::optional<PdfDocument> PdfDocument::fromBytes(std::string bytes) {
    routeLibraryMessages();
    // The library reads the bytes in place for the document's whole life.
    struct Loaded {
        std::string bytes;
        std::unique_ptr<poppler::document> document;  // declared after the bytes, so destroyed before them
    };
    if (bytes.size() > std::size_t(std::numeric_limits<int>::max())) return std::nullopt;
    auto loaded = std::make_shared<Loaded>();
    loaded->bytes = std::move(bytes);
    loaded->document.reset(
        poppler::document::load_from_raw_data(loaded->bytes.data(), int(loaded->bytes.size())));
    if (!loaded->document) return std::nullopt;
    const poppler::document* document = loaded->document.get();
    return PdfDocument(std::shared_ptr<const poppler::document>(std::move(loaded), document));
}

bool PdfDocument::isLocked() const {
    return document_->is_locked();
}

int PdfDocument::pageCount() const {
    // A locked document has no page catalogue to ask.
    if (isLocked()) return 0;
    return document_->pages();
}

std::optional<PdfPage> PdfDocument::page(int index) const {
    if (index < 0 || index >= pageCount()) return std::nullopt;
    std::shared_ptr<const poppler::page> page(document_->create_page(index));
    if (!page) return std::nullopt;
    return PdfPage(document_, std::move(page));
}

}  // namespace nimbret
