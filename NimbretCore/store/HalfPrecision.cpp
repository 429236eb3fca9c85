/*
 * Converts between single precision and binary16, one value at a time or by the array, and between
 * floats and the stored byte form. The array functions return a new vector and give an empty one
 * for empty input.
 */
#include "NimbretCore/store/HalfPrecision.h"

#include <bit>

namespace nimbret {

// The compiler's _Float16 converts with the IEEE default rounding (nearest, ties to even) and widens exactly;
// it uses the F16C instructions where the target has them.
std::uint16_t halfFromFloat(float value) {
    return std::bit_cast<std::uint16_t>(static_cast<_Float16>(value));
}

float floatFromHalf(std::uint16_t half) {
    return static_cast<float>(std::bit_cast<_Float16>(half));
}

std::vector<std::uint16_t> halvesFromFloats(std::span<const float> values) {
    std::vector<std::uint16_t> halves(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) halves[i] = halfFromFloat(values[i]);
    return halves;
}

std::vector<float> floatsFromHalves(std::span<const std::uint16_t> halves) {
    std::vector<float> values(halves.size());
    for (std::size_t i = 0; i < halves.size(); ++i) values[i] = floatFromHalf(halves[i]);
    return values;
}

// Splitting by shift and mask fixes the byte order whatever the host's: 1.0 is 0x3C00 and is
// stored as 00, 3C.
std::vector<std::uint8_t> halfBytes(std::span<const float> values) {
    std::vector<std::uint8_t> bytes(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        std::uint16_t half = halfFromFloat(values[i]);
        bytes[2 * i] = static_cast<std::uint8_t>(half & 0xff);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(half >> 8);
    }
    return bytes;
}

// The inverse of the byte layout of halfBytes, but it stops at the binary16 bits without widening
// them. Five bytes give two values.
std::vector<std::uint16_t> halvesFromBytes(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint16_t> halves(bytes.size() / 2);
    for (std::size_t i = 0; i < halves.size(); ++i) {
        // Both bytes are promoted to int before the shift, so the high byte isn't lost.
        halves[i] = static_cast<std::uint16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    return halves;
}

}  // namespace nimbret
