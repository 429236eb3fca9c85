#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <c10/core/ScalarType.h>

namespace nimbret {

// The element types a weights file can hold. libtorch has no unsigned 32-bit type, so `uint32` (the packed
// words of quantised matrices) is carried by an int32 tensor of the same bits; every other case maps to the
// libtorch type of the same name.
enum class ElementType {
    boolean,
    uint8,
    int8,
    int16,
    int32,
    uint32,
    int64,
    float16,
    bfloat16,
    float32,
    float64
};

// The safetensors dtype text ("BOOL", "U8", "I8", "I16", "I32", "U32", "I64", "F16", "BF16", "F32", "F64").
std::string_view safetensorsName(ElementType type);
// The element type of a safetensors dtype text; nothing for a text this reader does not know.
std::optional<ElementType> elementTypeNamed(std::string_view name);
// Bytes per element.
std::size_t byteSize(ElementType type);
// The libtorch type that carries the values (int32 for uint32).
c10::ScalarType scalarType(ElementType type);
// The element type of a libtorch tensor type; nothing for types no weights file holds (complex, quantised).
std::optional<ElementType> elementTypeOf(c10::ScalarType type);

}  // namespace nimbret
