/*
 * Answers questions about element types from one constant table. Lookups by type index it
 * directly, while lookups by name or libtorch type scan it and return nothing when no row matches.
 */
#include "EmbeddingGemma2/tensor/ElementType.h"

#include <array>
#include <utility>

namespace nimbret {

namespace {

struct Entry {
    ElementType type;
    std::string_view name;
    std::size_t size;
    c10::ScalarType scalar;
};

// Rows must stand in the enum's declaration order, because entry() uses the enum's value as the
// index: int64 is 6, so its row is the seventh. A swapped pair would give wrong names and sizes
// without an error.
constexpr std::array<Entry, 11> kEntries{{
    {ElementType::boolean, "BOOL", 1, c10::ScalarType::Bool},
    {ElementType::uint8, "U8", 1, c10::ScalarType::Byte},
    {ElementType::int8, "I8", 1, c10::ScalarType::Char},
    {ElementType::int16, "I16", 2, c10::ScalarType::Short},
    {ElementType::int32, "I32", 4, c10::ScalarType::Int},
    {ElementType::uint32, "U32", 4, c10::ScalarType::Int},
    {ElementType::int64, "I64", 8, c10::ScalarType::Long},
    {ElementType::float16, "F16", 2, c10::ScalarType::Half},
    {ElementType::bfloat16, "BF16", 2, c10::ScalarType::BFloat16},
    {ElementType::float32, "F32", 4, c10::ScalarType::Float},
    {ElementType::float64, "F64", 8, c10::ScalarType::Double},
}};

const Entry& entry(ElementType type) {
    return kEntries[static_cast<std::size_t>(type)];
}

}  // namespace

std::string_view safetensorsName(ElementType type) {
    return entry(type).name;
}

// The match is exact and case-sensitive: "BF16" gives bfloat16, "bf16" gives nothing.
std::optional<ElementType> elementTypeNamed(std::string_view name) {
    for (const auto& e : kEntries) {
        if (e.name == name) return e.type;
    }
    return std::nullopt;
}

std::size_t byteSize(ElementType type) {
    return entry(type).size;
}

c10::ScalarType scalarType(ElementType type) {
    return entry(type).scalar;
}

std::optional<ElementType> elementTypeOf(c10::ScalarType type) {
    for (const auto& e : kEntries) {
        // int32 tensors are int32 unless the caller says they carry packed words.
        if (e.scalar == type && e.type != ElementType::uint32) return e.type;
    }
    return std::nullopt;
}

}  // namespace nimbret
