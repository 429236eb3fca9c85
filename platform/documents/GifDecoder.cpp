// GIF through giflib. Only the first frame is read, record by record, so an animation's later frames cost
// nothing; it is drawn onto a transparent canvas of the logical screen's size at its offset.

#include <cstdio>
#include <memory>

#include <gif_lib.h>

#include "platform/documents/ImageCodecs.h"

namespace nimbret::image_codecs {
namespace {

struct GifCloser {
    // giflib reports a close error through the out parameter; it is dropped, since nothing can be
    // thrown usefully from a deleter.
    void operator()(GifFileType* gif) const {
        int error = 0;
        DGifCloseFile(gif, &error);
    }
};

// The file's stream and giflib's reader over it; the reader goes first.
struct OpenedGif {
    Stream stream;
    // Declared after the stream because members are destroyed in reverse order.
    std::unique_ptr<GifFileType, GifCloser> reader;

    GifFileType* get() const { return reader.get(); }
    GifFileType* operator->() const { return reader.get(); }
};

int readFromStream(GifFileType* gif, GifByteType* buffer, int count) {
    // A negative count would turn into a huge size_t in the fread call. A short result, as at the
    // end of the stream, tells giflib that the read failed.
    if (count <= 0) return 0;
    return static_cast<int>(
        std::fread(buffer, 1, static_cast<std::size_t>(count), static_cast<std::FILE*>(gif->UserData)));
}

OpenedGif openGif(const PictureSource& source) {
    // The stream is stored in its owner before giflib starts, so it is released when the failure
    // below throws.
    OpenedGif opened{source.open(), nullptr};
    int error = 0;
    GifFileType* gif = DGifOpen(opened.stream.get(), readFromStream, &error);
    if (gif == nullptr) {
        const char* text = GifErrorString(error);
        fail(ImageError::Kind::corrupt,
             std::string("The GIF file is corrupt: ") + (text ? text : "unknown error"));
    }
    opened.reader.reset(gif);
    return opened;
}

[[noreturn]] void failGif(const GifFileType* gif) {
    const char* text = GifErrorString(gif->Error);
    fail(ImageError::Kind::corrupt,
         std::string("The GIF file is corrupt: ") + (text ? text : "unknown error"));
}

}  // namespace

ImageProperties readGifProperties(const PictureSource& source) {
    OpenedGif gif = openGif(source);
    // DGifOpen has already read the logical screen's size, so no record needs to be visited.
    return {ImageFormat::gif, gif->SWidth, gif->SHeight, std::nullopt};
}

DecodedFrame decodeGif(const PictureSource& source, const ImageLimits& limits) {
    OpenedGif gif = openGif(source);
    const std::int64_t width = gif->SWidth;
    const std::int64_t height = gif->SHeight;
    // The canvas size is checked before anything is allocated for it.
    checkLimits(width, height, limits);
    // -1 means no transparent colour: it equals no pixel index, as those run from 0 to 255.
    int transparentIndex = -1;
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif.get(), &record) == GIF_ERROR) failGif(gif.get());
        if (record == TERMINATE_RECORD_TYPE) fail(ImageError::Kind::corrupt, "The GIF file holds no image");
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* extension = nullptr;
            if (DGifGetExtension(gif.get(), &code, &extension) == GIF_ERROR) failGif(gif.get());
            // Graphics control: byte 1 bit 0 says whether byte 4 names the transparent colour index.
            if (code == GRAPHICS_EXT_FUNC_CODE && extension != nullptr && extension[0] >= 4) {
                // Byte 0 is the block's length, so the data starts at byte 1. A block of 4, 1, 0,
                // 0, 7 makes index 7 transparent; a later control block before the image replaces
                // this choice.
                transparentIndex = (extension[1] & 1) ? extension[4] : -1;
            }
            // The remaining sub-blocks must be consumed up to the terminator, where giflib sets
            // the pointer to null; otherwise the next record would be read from the middle of the
            // extension.
            while (extension != nullptr) {
                if (DGifGetExtensionNext(gif.get(), &extension) == GIF_ERROR) failGif(gif.get());
            }
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE) continue;
        if (DGifGetImageDesc(gif.get()) == GIF_ERROR) failGif(gif.get());
        const GifImageDesc& frame = gif->Image;
        // The frame's own palette takes precedence over the file's global one.
        const ColorMapObject* colors = frame.ColorMap != nullptr ? frame.ColorMap : gif->SColorMap;
        if (colors == nullptr || colors->Colors == nullptr)
            fail(ImageError::Kind::corrupt, "The GIF file has no colours");
        // The frame's own size is bounded too: its lines are read into a buffer of its width.
        checkLimits(frame.Width, frame.Height, limits);
        std::vector<std::uint8_t> pixels = allocateRaster(width, height);
        std::vector<GifPixelType> line(static_cast<std::size_t>(frame.Width));
        // Copies the line just read to its place on the canvas, clipping pixel by pixel: with Left
        // 5 and a canvas 8 wide, i = 3 lands on x = 8 and is dropped. Transparent indices and
        // those beyond the palette leave the canvas as it was.
        auto draw = [&](std::int64_t frameRow) {
            const std::int64_t y = frame.Top + frameRow;
            if (y < 0 || y >= height) return;
            for (std::int64_t i = 0; i < frame.Width; ++i) {
                const std::int64_t x = frame.Left + i;
                const int index = line[static_cast<std::size_t>(i)];
                if (x < 0 || x >= width || index == transparentIndex || index >= colors->ColorCount) continue;
                std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
                p[0] = colors->Colors[index].Red;
                p[1] = colors->Colors[index].Green;
                p[2] = colors->Colors[index].Blue;
                p[3] = 255;
            }
        };
        // Lines come from one compressed stream, so even a row that falls outside the canvas has
        // to be read to reach the next.
        auto readLine = [&] {
            if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) failGif(gif.get());
        };
        if (frame.Interlace) {
            // Interlaced lines arrive in four passes. For 10 rows the order is 0, 8, then 4, then
            // 2, 6, then 1, 3, 5, 7, 9.
            static constexpr int start[] = {0, 4, 2, 1};
            static constexpr int step[] = {8, 8, 4, 2};
            for (int pass = 0; pass < 4; ++pass) {
                for (std::int64_t row = start[pass]; row < frame.Height; row += step[pass]) {
                    readLine();
                    draw(row);
                }
            }
        } else {
            for (std::int64_t row = 0; row < frame.Height; ++row) {
                readLine();
                draw(row);
            }
        }
        // A pixel that draw skipped keeps its initial alpha, so the result counts as opaque only
        // if the frame covered the whole canvas with visible colours.
        bool opaque = true;
        for (std::size_t i = 3; i < pixels.size(); i += 4) opaque = opaque && pixels[i] == 255;
        return {BitmapImage(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                            std::move(pixels), opaque ? AlphaMode::opaque : AlphaMode::premultiplied),
                std::nullopt};
    }
}

}  // namespace nimbret::image_codecs
