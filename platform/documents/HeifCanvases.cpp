// The boxes read here (ISO base media file format and HEIF): the file's 'meta' box and, in it, the primary
// item ('pitm'), the items' types ('iinf' of 'infe'), their locations ('iloc', in the file or in 'idat') and
// the references between them ('iref': 'dimg' from a derived image to its sources, 'auxl' from an auxiliary
// image to the image it belongs to).

#include "platform/documents/HeifCanvases.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "platform/documents/ImageCodecs.h"

namespace nimbret::image_codecs {
namespace {

using FourCC = std::uint32_t;

// Packs a four-letter literal in the byte order Fields::read uses, so box types compare as
// integers: "grid" becomes 0x67726964. The casts to uint8_t keep a negative char from spreading
// its sign bits.
constexpr FourCC fourCC(const char (&name)[5]) {
    return FourCC(std::uint8_t(name[0])) << 24 | FourCC(std::uint8_t(name[1])) << 16 |
           FourCC(std::uint8_t(name[2])) << 8 | FourCC(std::uint8_t(name[3]));
}

// The descriptor fields read: a grid's or an overlay's, up to its canvas size.
constexpr std::size_t descriptorPrefix = 2 + 4 * 2 + 2 * 4;

[[noreturn]] void malformed(const std::string& what) {
    fail(ImageError::Kind::corrupt, "The HEIF file cannot be decoded: " + what);
}

// Big-endian fields read one after another, each checked against the end.
class Fields {
  public:
    explicit Fields(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // A field of `size` bytes (0 to 8; 0 reads as 0).
    std::uint64_t read(std::size_t size) {
        // Comparing with what remains, instead of adding to the position, cannot overflow. It also
        // keeps the position within the data, so remaining() does not wrap.
        if (size > remaining()) malformed("a field runs past the end of its data");
        std::uint64_t value = 0;
        // The bytes 01 02 read as 1 * 256 + 2 = 258.
        for (std::size_t i = 0; i < size; ++i) value = value << 8 | bytes_[at_++];
        return value;
    }
    std::span<const std::uint8_t> take(std::size_t size) {
        if (size > remaining()) malformed("a box runs past its container");
        const std::span<const std::uint8_t> taken = bytes_.subspan(at_, size);
        at_ += size;
        return taken;
    }
    std::size_t remaining() const { return bytes_.size() - at_; }
    std::size_t position() const { return at_; }

  private:
    // A view, not a copy: the file's bytes must outlive this reader and the spans that take
    // returns.
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

struct Box {
    FourCC type = 0;
    std::span<const std::uint8_t> body;
};

// The next box of `fields`, which must hold one.
Box nextBox(Fields& fields, std::span<const std::uint8_t> container) {
    // A box's size counts its header too, so the start is remembered to measure it. The container
    // must be the span that the fields were built on, since positions in one are compared with the
    // size of the other.
    const std::size_t start = fields.position();
    std::uint64_t size = fields.read(4);
    const auto type = static_cast<FourCC>(fields.read(4));
    // A size of 1 means that the real size follows the type as 64 bits, which makes the header 16
    // bytes instead of 8.
    if (size == 1) size = fields.read(8);
    if (size == 0) size = container.size() - start;  // to the end of the container
    const std::size_t header = fields.position() - start;
    // Keeps the subtraction below from wrapping. As a header takes at least 8 bytes, each box also
    // moves the reader forward, so loops over children end. A plain box of size 20 has a body of
    // 12.
    if (size < header) malformed("a box is shorter than its header");
    // Capping at SIZE_MAX stops a 64-bit size from being cut down to a small one where size_t is
    // narrower; take then rejects it.
    return {type, fields.take(static_cast<std::size_t>(std::min<std::uint64_t>(size - header, SIZE_MAX)))};
}

// A full box's body after its version and flags.
struct FullBox {
    std::uint8_t version = 0;
    Fields fields;
};

FullBox fullBox(std::span<const std::uint8_t> body) {
    Fields fields(body);
    const auto version = static_cast<std::uint8_t>(fields.read(1));
    fields.read(3);  // flags
    // The reader is returned already advanced by four bytes, so callers continue with the first
    // field that depends on the version.
    return {version, fields};
}

struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // 0: to the end of the data
};

struct Location {
    std::uint64_t constructionMethod = 0;  // 0: in the file, 1: in 'idat'
    std::uint64_t baseOffset = 0;
    std::vector<Extent> extents;
};

struct Reference {
    FourCC type = 0;
    std::uint32_t from = 0;
    std::vector<std::uint32_t> to;
};

// What the 'meta' box says of the items.
struct Items {
    std::uint32_t primary = 0;
    std::map<std::uint32_t, FourCC> types;
    std::map<std::uint32_t, Location> locations;
    std::vector<Reference> references;
    std::span<const std::uint8_t> itemData;  // the 'idat' box's body
};

std::size_t fieldSize(std::uint64_t code) {
    // The widths come from four-bit codes that could state up to 15, more than a 64-bit value can
    // hold. Zero is allowed and means that the field is absent, which read turns into the value 0.
    if (code != 0 && code != 4 && code != 8)
        malformed("an item location field has a size of " + std::to_string(code));
    return static_cast<std::size_t>(code);
}

void readItemInformation(std::span<const std::uint8_t> body, Items& items) {
    FullBox box = fullBox(body);
    box.fields.read(box.version == 0 ? 2 : 4);  // the entry count; the entries are the boxes that follow
    // The rest becomes a span of its own, so that an entry of size 0 is measured against the end
    // of the entries.
    const std::span<const std::uint8_t> entries = box.fields.take(box.fields.remaining());
    Fields children(entries);
    while (children.remaining() > 0) {
        const Box entry = nextBox(children, entries);
        if (entry.type != fourCC("infe")) continue;
        FullBox info = fullBox(entry.body);
        if (info.version < 2) continue;  // no item type: no image
        // Version 2 stores the id in 16 bits, later versions in 32. The type that follows can only
        // be found if this width is right.
        const auto id = static_cast<std::uint32_t>(info.fields.read(info.version == 2 ? 2 : 4));
        info.fields.read(2);  // protection index
        items.types[id] = static_cast<FourCC>(info.fields.read(4));
    }
}

void readItemLocations(std::span<const std::uint8_t> body, Items& items) {
    FullBox box = fullBox(body);
    if (box.version > 2) malformed("the item locations have version " + std::to_string(box.version));
    const bool indexed = box.version == 1 || box.version == 2;
    const std::uint64_t sizes = box.fields.read(2);
    // One 16-bit value packs the widths, four bits each: 0x4480 means 4-byte offsets, 4-byte
    // lengths, 8-byte base offsets and no extent index.
    const std::size_t offsetSize = fieldSize(sizes >> 12 & 0xF), lengthSize = fieldSize(sizes >> 8 & 0xF);
    const std::size_t baseOffsetSize = fieldSize(sizes >> 4 & 0xF);
    // In version 0 the lowest four bits are reserved, so they are not checked as a width.
    const std::size_t indexSize = indexed ? fieldSize(sizes & 0xF) : 0;
    const std::uint64_t count = box.fields.read(box.version < 2 ? 2 : 4);
    // An overstated count ends in an error rather than a long loop, because every item consumes
    // bytes and read throws when they run out.
    for (std::uint64_t i = 0; i < count; ++i) {
        const auto id = static_cast<std::uint32_t>(box.fields.read(box.version < 2 ? 2 : 4));
        Location location;
        // Version 0 has no such field and keeps the default, 0, which places the data in the file.
        if (indexed) location.constructionMethod = box.fields.read(2) & 0xF;
        box.fields.read(2);  // data reference index
        location.baseOffset = box.fields.read(baseOffsetSize);
        const std::uint64_t extents = box.fields.read(2);
        for (std::uint64_t e = 0; e < extents; ++e) {
            box.fields.read(indexSize);
            Extent extent;
            extent.offset = box.fields.read(offsetSize);
            extent.length = box.fields.read(lengthSize);
            location.extents.push_back(extent);
        }
        // If an id occurs twice, the later location replaces the earlier one.
        items.locations[id] = std::move(location);
    }
}

void readItemReferences(std::span<const std::uint8_t> body, Items& items) {
    FullBox box = fullBox(body);
    // The version of the enclosing box sets the id width for both ends of its references; the
    // children carry no version of their own.
    const std::size_t idSize = box.version == 0 ? 2 : 4;
    const std::span<const std::uint8_t> children = box.fields.take(box.fields.remaining());
    Fields fields(children);
    while (fields.remaining() > 0) {
        const Box child = nextBox(fields, children);
        Fields reference(child.body);
        Reference found{child.type, static_cast<std::uint32_t>(reference.read(idSize)), {}};
        const std::uint64_t count = reference.read(2);
        for (std::uint64_t i = 0; i < count; ++i)
            found.to.push_back(static_cast<std::uint32_t>(reference.read(idSize)));
        items.references.push_back(std::move(found));
    }
}

Items readItems(std::span<const std::uint8_t> file) {
    Fields top(file);
    std::optional<Box> meta;
    // Stops at the first meta box, so the boxes after it are not parsed.
    while (!meta && top.remaining() > 0) {
        const Box box = nextBox(top, file);
        if (box.type == fourCC("meta")) meta = box;
    }
    if (!meta) malformed("it has no meta box");
    FullBox metaBox = fullBox(meta->body);
    const std::span<const std::uint8_t> children = metaBox.fields.take(metaBox.fields.remaining());
    Fields fields(children);
    Items items;
    bool hasPrimary = false;
    // The children may come in any order, so they are just collected here and linked later in
    // heifCanvases. Other box types are passed over, as nextBox has already consumed their bodies.
    while (fields.remaining() > 0) {
        const Box box = nextBox(fields, children);
        if (box.type == fourCC("pitm")) {
            FullBox primary = fullBox(box.body);
            items.primary = static_cast<std::uint32_t>(primary.fields.read(primary.version == 0 ? 2 : 4));
            // A separate flag, because the id's default of 0 could not be told from an id of 0 in
            // the file.
            hasPrimary = true;
        } else if (box.type == fourCC("iinf")) {
            readItemInformation(box.body, items);
        } else if (box.type == fourCC("iloc")) {
            readItemLocations(box.body, items);
        } else if (box.type == fourCC("iref")) {
            readItemReferences(box.body, items);
        } else if (box.type == fourCC("idat")) {
            items.itemData = box.body;
        }
    }
    if (!hasPrimary) malformed("it names no primary image");
    return items;
}

// The first bytes of the data of item `id`, up to `wanted`: its extents one after another.
std::vector<std::uint8_t> itemPrefix(const Items& items, std::span<const std::uint8_t> file, std::uint32_t id,
                                     std::size_t wanted) {
    const auto found = items.locations.find(id);
    if (found == items.locations.end()) malformed("an image has no location");
    const Location& location = found->second;
    std::span<const std::uint8_t> source;
    if (location.constructionMethod == 0) {
        source = file;
    } else if (location.constructionMethod == 1) {
        source = items.itemData;
    } else {
        malformed("an image's data is built from other items");
    }
    std::vector<std::uint8_t> prefix;
    for (const Extent& extent : location.extents) {
        // Later extents are not examined once enough bytes are held.
        if (prefix.size() >= wanted) break;
        const std::uint64_t start = location.baseOffset + extent.offset;
        // The first test catches a sum that wrapped around 64 bits: it comes out smaller than the
        // base offset. A start exactly at the end passes and leaves nothing available.
        if (start < location.baseOffset || start > source.size())
            malformed("an image's data lies outside it");
        const std::uint64_t available = source.size() - start;
        if (extent.length > available) malformed("an image's data lies outside it");
        // With a source of 100 bytes, a base offset of 40 and an extent offset of 10, the start is
        // 50 and a length of 0 takes the remaining 50 bytes.
        const std::uint64_t length = extent.length == 0 ? available : extent.length;
        // At most `wanted` bytes are copied per extent, however long the item is. For 18 wanted
        // bytes, extents of 10 and 30 give 10 + 18 = 28, cut to 18 below.
        const std::span<const std::uint8_t> bytes =
            source.subspan(static_cast<std::size_t>(start),
                           static_cast<std::size_t>(std::min<std::uint64_t>(length, wanted)));
        prefix.insert(prefix.end(), bytes.begin(), bytes.end());
    }
    if (prefix.size() > wanted) prefix.resize(wanted);
    // May be shorter than wanted if the item is; descriptorCanvas then fails only if a field it
    // needs is missing.
    return prefix;
}

// The canvas a grid's or an overlay's descriptor states.
CanvasSize descriptorCanvas(FourCC type, const std::vector<std::uint8_t>& descriptor) {
    Fields fields(descriptor);
    fields.read(1);  // version
    // Bit 0 of the flags selects 32-bit sizes over 16-bit ones. The longest descriptor read is an
    // overlay with 32-bit sizes, 2 + 8 + 8 = 18 bytes, which is descriptorPrefix; a grid needs at
    // most 12.
    const std::size_t fieldSize = (fields.read(1) & 1) != 0 ? 4 : 2;
    if (type == fourCC("grid")) {
        fields.read(2);  // rows and columns, each less one
    } else {
        fields.read(4 * 2);  // the fill colour, four channels of 16 bits
    }
    CanvasSize canvas;
    canvas.width = static_cast<std::int64_t>(fields.read(fieldSize));
    canvas.height = static_cast<std::int64_t>(fields.read(fieldSize));
    return canvas;
}

}  // namespace

std::vector<CanvasSize> heifCanvases(std::span<const std::uint8_t> file) {
    const Items items = readItems(file);
    // A work list of items still to visit, starting with the primary image; the images auxiliary
    // to it are added while the references are sorted.
    std::vector<std::uint32_t> waiting{items.primary};
    std::map<std::uint32_t, std::vector<std::uint32_t>> sources;  // of each derived image
    for (const Reference& reference : items.references) {
        if (reference.type == fourCC("dimg")) {
            std::vector<std::uint32_t>& of = sources[reference.from];
            // Appended rather than assigned, so several references from one derived image add up.
            of.insert(of.end(), reference.to.begin(), reference.to.end());
        } else if (reference.type == fourCC("auxl") && std::ranges::count(reference.to, items.primary) > 0) {
            waiting.push_back(reference.from);
        }
    }
    std::set<std::uint32_t> seen;
    std::vector<CanvasSize> canvases;
    while (!waiting.empty()) {
        const std::uint32_t id = waiting.back();
        waiting.pop_back();
        // Visits an item once even if several images use it, and ends the walk if references form
        // a cycle.
        if (!seen.insert(id).second) continue;
        const auto type = items.types.find(id);
        // An item with no known type adds no canvas, but its sources are still followed below, so
        // a grid behind another kind of derived image is found.
        if (type != items.types.end() && (type->second == fourCC("grid") || type->second == fourCC("iovl")))
            canvases.push_back(descriptorCanvas(type->second, itemPrefix(items, file, id, descriptorPrefix)));
        if (const auto derived = sources.find(id); derived != sources.end())
            waiting.insert(waiting.end(), derived->second.begin(), derived->second.end());
    }
    return canvases;
}

}  // namespace nimbret::image_codecs
