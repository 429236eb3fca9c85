// WebP through libwebp's demuxer and decoder: the canvas size and the EXIF chunk come from the container, the
// first frame (of an animation too) is decoded into the canvas at its offset.

#include <memory>

#include <webp/decode.h>
#include <webp/demux.h>

#include "platform/documents/ImageCodecs.h"

namespace nimbret::image_codecs {
namespace {

struct DemuxDeleter {
    void operator()(WebPDemuxer* demux) const { WebPDemuxDelete(demux); }
};

// The demuxer keeps pointers into the encoded bytes instead of copying them, so storage is
// declared before demux and outlives it on destruction. Returning a Container by move keeps those
// pointers valid, since a moved vector keeps its buffer address.
struct Container {
    std::vector<std::uint8_t> storage;  // the file's bytes, when read from a file
    std::unique_ptr<WebPDemuxer, DemuxDeleter> demux;
    ImageProperties properties;
};

Container openWebp(const PictureSource& source) {
    Container container;
    const std::span<const std::uint8_t> bytes = source.whole(container.storage);
    const WebPData data{bytes.data(), bytes.size()};
    container.demux.reset(WebPDemux(&data));  // refuses truncated files
    if (!container.demux) fail(ImageError::Kind::corrupt, "The WebP file is corrupt or truncated");
    WebPDemuxer* demux = container.demux.get();
    container.properties = {ImageFormat::webp, WebPDemuxGetI(demux, WEBP_FF_CANVAS_WIDTH),
                            WebPDemuxGetI(demux, WEBP_FF_CANVAS_HEIGHT), std::nullopt};
    // Orientation stays nullopt when the flag is clear or the chunk is not found. Chunk numbers
    // count from 1, and the bytes are parsed before the iterator is released.
    if (WebPDemuxGetI(demux, WEBP_FF_FORMAT_FLAGS) & EXIF_FLAG) {
        WebPChunkIterator chunk;
        if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
            container.properties.orientation = exifOrientation({chunk.chunk.bytes, chunk.chunk.size});
            WebPDemuxReleaseChunkIterator(&chunk);
        }
    }
    return container;
}

}  // namespace

// Parses only the container, so no pixels are decoded.
ImageProperties readWebpProperties(const PictureSource& source) {
    return openWebp(source).properties;
}

DecodedFrame decodeWebp(const PictureSource& source, const ImageLimits& limits) {
    Container container = openWebp(source);
    const std::int64_t width = container.properties.pixelWidth;
    const std::int64_t height = container.properties.pixelHeight;
    // Tested before the raster is allocated, since the canvas size is whatever the file claims.
    checkLimits(width, height, limits);
    WebPIterator frame;
    if (!WebPDemuxGetFrame(container.demux.get(), 1, &frame))
        fail(ImageError::Kind::corrupt, "The WebP file holds no image");
    // Releases the iterator on the failure paths below as well, and before the demuxer goes, being
    // declared after container.
    struct Release {
        WebPIterator* iterator;
        ~Release() { WebPDemuxReleaseIterator(iterator); }
    } release{&frame};
    // These bounds keep origin and span below inside the raster, and a height of at least 1 keeps
    // frame.height - 1 from wrapping as an unsigned value.
    if (frame.width < 1 || frame.height < 1 || frame.x_offset + frame.width > width ||
        frame.y_offset + frame.height > height) {
        fail(ImageError::Kind::corrupt, "The WebP file's first frame lies outside its canvas");
    }
    std::vector<std::uint8_t> pixels = allocateRaster(width, height);
    const std::size_t stride = static_cast<std::size_t>(width) * 4;
    // With a 100x50 canvas and a 20x10 frame at (8, 4), stride is 400, origin is byte 4 * 400 + 8
    // * 4 = 1632 and span is 400 * 9 + 20 * 4 = 3680. The last row counts only its own pixels,
    // because a full stride there would run past the raster for an indented frame that touches the
    // bottom edge.
    std::uint8_t* origin = pixels.data() + static_cast<std::size_t>(frame.y_offset) * stride +
                           static_cast<std::size_t>(frame.x_offset) * 4;
    // The frame is decoded straight into the canvas; the rest of the canvas stays transparent.
    const std::size_t span =
        stride * static_cast<std::size_t>(frame.height - 1) + static_cast<std::size_t>(frame.width) * 4;
    if (WebPDecodeRGBAInto(frame.fragment.bytes, frame.fragment.size, origin, span,
                           static_cast<int>(stride)) == nullptr) {
        fail(ImageError::Kind::corrupt, "The WebP file is corrupt or truncated");
    }
    bool translucent = premultiplyInPlace(pixels);
    return {BitmapImage(static_cast<std::size_t>(width), static_cast<std::size_t>(height), std::move(pixels),
                        translucent ? AlphaMode::premultiplied : AlphaMode::opaque),
            container.properties.orientation};
}

}  // namespace nimbret::image_codecs
