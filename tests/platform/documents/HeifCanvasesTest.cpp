/*
 * Builds tiny HEIF files byte by byte in memory and checks which canvas sizes heifCanvases reports
 * for them. The helpers nest: numbers go into bodies, bodies are wrapped in boxes, and heifFile
 * lays out a list of items and references as a complete file whose offsets agree with its layout.
 * No coded picture is needed, since the tests look at structure alone. One test compares the
 * reported sizes, in order, with a list for each case; the other requires damaged structures to
 * raise an ImageError of kind corrupt.
 */
#include "platform/documents/HeifCanvases.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/documents/ImageDecoding.h"

namespace nimbret::image_codecs {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes the low `size` bytes of the value, most significant first, as HEIF stores its numbers:
// 4112 in two bytes becomes 0x10 0x10. Higher bytes are dropped silently, so 70000 in two bytes
// would read back as 4464; the caller picks a wide enough field.
void append(Bytes& bytes, std::uint64_t value, int size) {
    for (int shift = 8 * (size - 1); shift >= 0; shift -= 8) bytes.push_back(std::uint8_t(value >> shift));
}

// The stated size counts its own four bytes and the four of the type, so an empty body gives a box
// of 8. The type must have exactly four characters for that sum to hold.
Bytes box(std::string_view type, const Bytes& body) {
    Bytes bytes;
    append(bytes, 8 + body.size(), 4);
    bytes.insert(bytes.end(), type.begin(), type.end());
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
}

// Takes the body by value to put the version byte and three zero flag bytes in front of it; the
// box then measures 12 bytes plus the original body.
Bytes fullBox(std::string_view type, std::uint8_t version, Bytes body) {
    body.insert(body.begin(), {version, 0, 0, 0});
    return box(type, body);
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

// A grid's descriptor of one tile and the canvas width × height, with 32-bit fields when `wide`.
Bytes gridDescriptor(std::uint32_t width, std::uint32_t height, bool wide = false) {
    // The second byte is a flag that selects 32-bit fields. The last two bytes hold rows and
    // columns less one, so zeros mean a single tile. The whole is 8 bytes, or 12 when wide.
    Bytes bytes{0, std::uint8_t(wide ? 1 : 0), 0, 0};
    append(bytes, width, wide ? 4 : 2);
    append(bytes, height, wide ? 4 : 2);
    return bytes;
}

// An overlay's descriptor of one image, with a fill colour and 32-bit fields.
Bytes overlayDescriptor(std::uint32_t width, std::uint32_t height) {
    Bytes bytes{0, 1, 0, 1, 0, 2, 0, 3, 0, 4};
    append(bytes, width, 4);
    append(bytes, height, 4);
    append(bytes, 0, 8);  // the image's offset
    return bytes;
}

// The type needs at least four characters, because heifFile copies exactly four of them.
struct Item {
    std::uint16_t id;
    const char* type;
    Bytes data;           // none: no location
    bool inFile = false;  // in the file's 'mdat' box rather than in 'idat'
};

// For 'dimg', `from` is the derived image and `to` its inputs; for 'auxl', `from` is the auxiliary
// image and `to` the one it belongs to.
struct Reference {
    const char* type;
    std::uint16_t from;
    std::vector<std::uint16_t> to;
};

// A HEIF file of the items (its first one primary) and references: an 'ftyp' box, an 'mdat' box with the
// data of the items in the file, and the 'meta' box.
Bytes heifFile(const std::vector<Item>& items, const std::vector<Reference>& references) {
    const Bytes fileType = box("ftyp", {'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1'});
    Bytes media, itemData, entries, locations;
    for (const Item& item : items) {
        Bytes entry;
        append(entry, item.id, 2);
        append(entry, 0, 2);
        entry.insert(entry.end(), item.type, item.type + 4);  // the item's type
        entries = joined({entries, fullBox("infe", 2, entry)});
        // Such an item stays listed in 'iinf' but gets no entry in 'iloc'.
        if (item.data.empty()) continue;
        Bytes& into = item.inFile ? media : itemData;
        // Taken before the data is appended, so the size so far is where this item begins. Offsets
        // in the file count from its start: 20 bytes of 'ftyp' and the 8-byte 'mdat' header put
        // the first item at 28. Offsets in 'idat' count from the start of its body, so the first
        // is 0.
        const std::size_t offset = item.inFile ? fileType.size() + 8 + media.size() : itemData.size();
        append(locations, item.id, 2);
        append(locations, item.inFile ? 0 : 1, 2);  // construction method
        append(locations, 0, 2);                    // data reference
        append(locations, 1, 2);                    // one extent
        append(locations, offset, 4);
        append(locations, item.data.size(), 4);
        into.insert(into.end(), item.data.begin(), item.data.end());
    }
    Bytes count;
    append(count, items.size(), 2);
    Bytes located{0x44, 0};  // offsets and lengths of 4 bytes, no base offset
    // Must count just the items that the loop located: the identity of a grid has three items but
    // two locations.
    append(located,
           std::count_if(items.begin(), items.end(), [](const Item& item) { return !item.data.empty(); }), 2);
    Bytes referenceBoxes;
    for (const Reference& reference : references) {
        Bytes body;
        append(body, reference.from, 2);
        append(body, reference.to.size(), 2);
        for (const std::uint16_t to : reference.to) append(body, to, 2);
        referenceBoxes = joined({referenceBoxes, box(reference.type, body)});
    }
    Bytes primary;
    append(primary, items.front().id, 2);
    // Can follow 'mdat' because no offset depends on the size of 'meta'.
    const Bytes meta =
        fullBox("meta", 0,
                joined({fullBox("pitm", 0, primary), fullBox("iinf", 0, joined({count, entries})),
                        fullBox("iloc", 1, joined({located, locations})), fullBox("iref", 0, referenceBoxes),
                        box("idat", itemData)}));
    return joined({fileType, box("mdat", media), meta});
}

// Turns the canvases into pairs in the order they were reported, so the comparison checks order as
// well as sizes.
std::vector<std::pair<std::int64_t, std::int64_t>> sizes(const std::vector<CanvasSize>& canvases) {
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const CanvasSize& canvas : canvases) out.emplace_back(canvas.width, canvas.height);
    return out;
}

// A grid of grids reports the outer canvas before the inner one. A grid that the primary image
// does not lead to adds nothing, and two identities that refer to each other must end with an
// empty list instead of being followed forever.
TEST(HeifCanvases, AreThoseOfTheDerivedImagesThatDecodingThePrimaryBuilds) {
    const Bytes tile{0, 0, 0, 1};  // any coded data
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::vector<Reference> references;
        std::vector<std::pair<std::int64_t, std::int64_t>> canvases;
    };
    const Case cases[] = {
        {"a coded image", {{1, "hvc1", tile, true}}, {}, {}},
        {"a grid described in item data",
         {{1, "grid", gridDescriptor(4112, 4106)}, {2, "hvc1", tile, true}},
         {{"dimg", 1, {2, 2}}},
         {{4112, 4106}}},
        {"a grid described in the file with wide fields",
         {{1, "grid", gridDescriptor(70000, 3, true), true}, {2, "hvc1", tile, true}},
         {{"dimg", 1, {2}}},
         {{70000, 3}}},
        {"an overlay",
         {{1, "iovl", overlayDescriptor(20000, 20000)}, {2, "hvc1", tile, true}},
         {{"dimg", 1, {2}}},
         {{20000, 20000}}},
        {"an identity of a grid",
         {{1, "iden", {}}, {2, "grid", gridDescriptor(300, 200)}, {3, "hvc1", tile, true}},
         {{"dimg", 1, {2}}, {"dimg", 2, {3}}},
         {{300, 200}}},
        {"a grid of grids",
         {{1, "grid", gridDescriptor(64, 64)},
          {2, "grid", gridDescriptor(9000, 9000)},
          {3, "hvc1", tile, true}},
         {{"dimg", 1, {2}}, {"dimg", 2, {3}}},
         {{64, 64}, {9000, 9000}}},
        {"the alpha grid of a coded image",
         {{1, "hvc1", tile, true}, {2, "grid", gridDescriptor(5000, 5000)}, {3, "hvc1", tile, true}},
         {{"auxl", 2, {1}}, {"dimg", 2, {3}}},
         {{5000, 5000}}},
        {"a grid that is no part of the primary image",
         {{1, "hvc1", tile, true}, {2, "grid", gridDescriptor(5000, 5000)}, {3, "hvc1", tile, true}},
         {{"dimg", 2, {3}}},
         {}},
        {"identities that derive from each other",
         {{1, "iden", {}}, {2, "iden", {}}},
         {{"dimg", 1, {2}}, {"dimg", 2, {1}}},
         {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sizes(heifCanvases(heifFile(c.items, c.references))), c.canvases) << c.name;
    }
}

TEST(HeifCanvases, BoxesThatCannotBeReadAreCorrupt) {
    const Bytes tile{0, 0, 0, 1};
    // Returns no value when nothing is thrown, so a damaged file that is accepted shows up as a
    // mismatch.
    const auto kindOf = [](const Bytes& file) {
        try {
            heifCanvases(file);
        } catch (const ImageError& error) {
            return std::optional(error.kind());
        }
        return std::optional<ImageError::Kind>();
    };
    Bytes truncated = gridDescriptor(64, 64);
    // Six of the eight bytes keep the width and lose the height.
    truncated.resize(6);
    const Bytes grid =
        heifFile({{1, "grid", gridDescriptor(64, 64)}, {2, "hvc1", tile, true}}, {{"dimg", 1, {2}}});
    Bytes cut = grid;
    // The 'meta' box comes last, so the cut falls inside it while its size field still states the
    // full length.
    cut.resize(cut.size() - 3);
    const Bytes cases[] = {
        heifFile({{1, "grid", truncated}}, {}),  // a descriptor too short for its canvas
        heifFile({{1, "grid", {}}}, {}),         // a grid without data
        cut,                                     // the meta box runs past the end of the file
        box("ftyp", {'h', 'e', 'i', 'c'}),       // no meta box
    };
    for (const Bytes& file : cases) EXPECT_EQ(kindOf(file), ImageError::Kind::corrupt);
}

}  // namespace
}  // namespace nimbret::image_codecs
