/*
 * Reads and writes safetensors files: an 8-byte header length, a JSON header naming each tensor's
 * type, shape and byte range, then the data. Reading maps the file, checks every entry and then
 * the ranges against each other, and only after that makes tensors, most of them views straight
 * into the mapping. A view shares ownership of the mapping, so the file stays mapped after
 * readSafetensors returns. Writing lays the tensors out in name order and builds the whole header
 * first, because the offsets have to be known before any data is written.
 */
#include "EmbeddingGemma2/tensor/Safetensors.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include <ATen/ATen.h>
#include <nlohmann/json.hpp>

#include "EmbeddingGemma2/base/EmbeddingError.h"
#include "platform/files/FileSystem.h"

namespace nimbret {

// The header length is copied to and from an integer byte for byte, and tensor data is viewed and
// written without swapping.
static_assert(std::endian::native == std::endian::little, "safetensors data is little-endian");

namespace {

// Headers larger than this are refused before they are parsed; real headers are a few hundred KiB.
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

// The common exit for files that break the format. It never returns, so code after a failed check
// may rely on what was checked.
[[noreturn]] void malformed(const std::string& reason) {
    throw EmbeddingError::invalid("Invalid safetensors file: " + reason);
}

// One checked header entry. `begin` and `end` count from the start of the data, not of the file,
// and `end` is exclusive.
struct Entry {
    std::string name;
    ElementType type;
    std::vector<std::int64_t> shape;
    std::uint64_t begin;
    std::uint64_t end;
};

// The JSON library parses non-negative integers as unsigned, so -1, 2.0 and "2" are all refused
// rather than converted.
std::uint64_t unsignedField(const nlohmann::json& value, const std::string& what) {
    if (!value.is_number_unsigned()) malformed(what);
    return value.get<std::uint64_t>();
}

// Returns an entry only when its range lies inside the data and has exactly the length its type
// and shape call for, so viewTensor can form pointers from it without checking again.
Entry parseEntry(const std::string& name, const nlohmann::json& value, std::uint64_t dataSize) {
    const std::string where = " of tensor " + name;
    if (!value.is_object()) malformed("entry" + where + " is not an object");
    const auto dtype = value.find("dtype");
    const auto shape = value.find("shape");
    const auto offsets = value.find("data_offsets");
    if (dtype == value.end() || !dtype->is_string()) malformed("missing or non-text dtype" + where);
    if (shape == value.end() || !shape->is_array()) malformed("missing or non-array shape" + where);
    if (offsets == value.end() || !offsets->is_array() || offsets->size() != 2) {
        malformed("data_offsets" + where + " are not a pair");
    }
    // The uint8 here is only a filler until the type has been looked up.
    Entry entry{name, ElementType::uint8, {}, 0, 0};
    const auto type = elementTypeNamed(dtype->get<std::string>());
    if (!type) malformed("unsupported dtype" + where);
    entry.type = *type;

    // Starting from 1 gives a scalar, whose shape is [], one element, and a dimension of 0 makes
    // the count 0. A 32-bit float tensor of shape [2, 3] has count 6 and must span 24 bytes.
    std::uint64_t count = 1;
    for (const auto& dimension : *shape) {
        const std::uint64_t d =
            unsignedField(dimension, "shape" + where + " holds a value that is not a size");
        // libtorch sizes are signed, hence the limit per dimension. A product that wrapped round
        // could match a small byte range, so overflow is refused at the dimension where it
        // happens.
        if (d > static_cast<std::uint64_t>(INT64_MAX) || __builtin_mul_overflow(count, d, &count)) {
            malformed("shape" + where + " overflows");
        }
        entry.shape.push_back(static_cast<std::int64_t>(d));
    }
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, static_cast<std::uint64_t>(byteSize(entry.type)), &bytes)) {
        malformed("shape" + where + " overflows");
    }
    entry.begin = unsignedField((*offsets)[0], "data_offsets" + where + " are not sizes");
    entry.end = unsignedField((*offsets)[1], "data_offsets" + where + " are not sizes");
    // The order test comes first so that the unsigned subtraction below cannot wrap. begin = end =
    // dataSize passes, as an empty tensor may stand at the very end.
    if (entry.begin > entry.end || entry.end > dataSize)
        malformed("data_offsets" + where + " lie outside the data");
    if (entry.end - entry.begin != bytes)
        malformed("data_offsets" + where + " do not match its dtype and shape");
    return entry;
}

// The tensor's bytes in place, on a read-only private mapping that lives as long as any tensor viewing it.
at::Tensor viewTensor(const Entry& entry, const std::uint8_t* data,
                      const std::shared_ptr<const files::MappedFile>& mapping) {
    const auto scalar = scalarType(entry.type);
    // An empty tensor has no bytes to view, so it gets storage of its own and does not hold the
    // mapping.
    if (entry.begin == entry.end) return at::empty(entry.shape, at::TensorOptions().dtype(scalar));
    const std::uint8_t* start = data + entry.begin;
    // Bytes of a BOOL tensor may hold values other than 0 and 1; libtorch needs exactly those.
    if (entry.type == ElementType::boolean) {
        auto raw = at::from_blob(const_cast<std::uint8_t*>(start), entry.shape,
                                 at::TensorOptions().dtype(at::kByte));
        // The comparison writes a new tensor of true and false, so the temporary view of the file,
        // which holds no share of the mapping, is not needed afterwards.
        return raw.ne(0);
    }
    auto options = at::TensorOptions().dtype(scalar);
    // Typed access needs an address that is a multiple of the element size: a 4-byte type starting
    // at address 4098 is copied, at 4100 it is viewed. The copy owns its memory, so it needs no
    // hold on the mapping.
    if (reinterpret_cast<std::uintptr_t>(start) % byteSize(entry.type) != 0) {
        return at::from_blob(const_cast<std::uint8_t*>(start), entry.shape, options).clone();
    }
    // The deleter carries a share of the mapping and drops it when the tensor's storage is freed.
    // The const_cast only satisfies from_blob's signature; the pages stay read-only, so a caller
    // must copy the tensor before changing it in place.
    auto keepAlive = mapping;
    return at::from_blob(
        const_cast<std::uint8_t*>(start), entry.shape, [keepAlive](void*) mutable { keepAlive.reset(); },
        options);
}

}  // namespace

// Labels the values with the element type that matches their libtorch type; a type without a
// counterpart is an error of the caller, not of a file.
StoredTensor StoredTensor::of(const at::Tensor& values) {
    const auto type = elementTypeOf(values.scalar_type());
    if (!type) throw std::invalid_argument("no weights-file element type for this tensor");
    return {*type, values};
}

// Keeps the int32 tensor and only labels it uint32, so the bits of each word are carried
// unchanged; a word with its top bit set reads as negative in libtorch.
StoredTensor StoredTensor::words(const at::Tensor& values) {
    if (values.scalar_type() != at::kInt)
        throw std::invalid_argument("packed words are carried by int32 tensors");
    return {ElementType::uint32, values};
}

SafetensorsContent readSafetensors(const std::filesystem::path& file) {
    const auto mapping = files::system().map(file);
    const std::uint8_t* bytes = mapping->data();
    const std::uint64_t size = mapping->size();
    // Guards both the 8-byte copy and the later subtractions of 8 from the size, which would wrap
    // for a shorter file.
    if (size < 8) malformed("shorter than its header length");
    std::uint64_t headerLength = 0;
    std::memcpy(&headerLength, bytes, 8);
    if (headerLength > kMaxHeaderBytes) malformed("header is too large");
    // Compared against size - 8 rather than adding 8 to the length taken from the file, so this
    // sum cannot overflow whatever the file claims.
    if (headerLength > size - 8) malformed("header length exceeds the file");

    const char* headerStart = reinterpret_cast<const char*>(bytes + 8);
    // The last argument turns exceptions off: bad JSON comes back as a discarded value and is
    // reported through malformed like the other faults.
    auto header = nlohmann::json::parse(headerStart, headerStart + headerLength, nullptr, false);
    if (header.is_discarded()) malformed("header is not valid JSON");
    if (!header.is_object()) malformed("header is not a JSON object");

    // A file of 200 bytes with a header of 100 has its data at byte 108 and 92 bytes of it; the
    // offsets of the entries are measured against these two.
    const std::uint8_t* data = bytes + 8 + headerLength;
    const std::uint64_t dataSize = size - 8 - headerLength;
    SafetensorsContent content;
    std::vector<Entry> entries;
    for (const auto& [name, value] : header.items()) {
        if (name == "__metadata__") {
            if (!value.is_object()) malformed("__metadata__ is not an object");
            for (const auto& [key, text] : value.items()) {
                if (!text.is_string()) malformed("__metadata__ holds a value that is not text");
                content.metadata.emplace(key, text.get<std::string>());
            }
            continue;
        }
        entries.push_back(parseEntry(name, value, dataSize));
    }
    // Byte ranges must not overlap: each tensor owns its bytes.
    std::vector<const Entry*> byOffset;
    // Empty ranges hold no bytes and may share an offset with another tensor, so they stay out of
    // the overlap test.
    for (const auto& entry : entries) {
        if (entry.begin != entry.end) byOffset.push_back(&entry);
    }
    std::sort(byOffset.begin(), byOffset.end(),
              [](const Entry* a, const Entry* b) { return a->begin < b->begin; });
    // Once sorted by start, comparing neighbours is enough: if each range starts at or after the
    // end of the one before, the ends rise too. [0, 8) and [8, 12) pass, [0, 8) and [4, 12) do
    // not.
    for (std::size_t i = 1; i < byOffset.size(); ++i) {
        if (byOffset[i]->begin < byOffset[i - 1]->end) {
            malformed("data of tensors " + byOffset[i - 1]->name + " and " + byOffset[i]->name + " overlap");
        }
    }
    // Runs only after all entries have passed, so a malformed file never yields part of its
    // tensors.
    for (const auto& entry : entries) {
        content.tensors.emplace(entry.name, StoredTensor{entry.type, viewTensor(entry, data, mapping)});
    }
    return content;
}

void writeSafetensors(const std::filesystem::path& file, const std::map<std::string, StoredTensor>& tensors,
                      const std::map<std::string, std::string>& metadata) {
    nlohmann::json header = nlohmann::json::object();
    // An empty metadata map leaves the key out altogether.
    if (!metadata.empty()) header["__metadata__"] = metadata;
    std::vector<at::Tensor> blobs;
    std::uint64_t offset = 0;
    for (const auto& [name, stored] : tensors) {
        if (name == "__metadata__") throw std::invalid_argument("a tensor cannot be named __metadata__");
        if (!stored.values.device().is_cpu())
            throw std::invalid_argument("tensor " + name + " is not on the CPU");
        if (stored.values.scalar_type() != scalarType(stored.type)) {
            throw std::invalid_argument("tensor " + name +
                                        " does not have the libtorch type of its element type");
        }
        // Strided tensors are copied into dense order here, since the file holds plain row-major
        // data. The blobs are kept so that the bytes written later are those the offsets were
        // computed for.
        auto blob = stored.values.contiguous();
        const std::uint64_t bytes = static_cast<std::uint64_t>(blob.numel()) * byteSize(stored.type);
        // The JSON library turns a list of pairs that start with text into an object, and the two
        // offsets, being numbers, into an array. Two tensors of 24 and 8 bytes get [0, 24] and
        // [24, 32].
        header[name] = {{"dtype", std::string(safetensorsName(stored.type))},
                        {"shape", stored.values.sizes().vec()},
                        {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
        blobs.push_back(std::move(blob));
    }
    std::string text = header.dump();
    // Pad with spaces so that the data starts 8-byte aligned.
    text.append((8 - (8 + text.size()) % 8) % 8, ' ');
    // Taken after the padding, so the length covers the spaces too: 61 bytes of JSON get 3 spaces,
    // the length is 64 and the data starts at byte 72.
    const std::uint64_t length = text.size();

    // The file is created only now, after all tensors have been checked, so a refused tensor
    // leaves whatever stood at this path untouched.
    auto out = files::system().createFile(file);
    out->append(std::string_view(reinterpret_cast<const char*>(&length), 8));
    out->append(text);
    // Follows the order in which the offsets were handed out; any other order would put bytes
    // under the wrong names.
    for (const auto& blob : blobs) {
        out->append(std::string_view(static_cast<const char*>(blob.data_ptr()),
                                     static_cast<std::size_t>(blob.numel()) * blob.element_size()));
    }
    out->close();
}

}  // namespace nimbret
