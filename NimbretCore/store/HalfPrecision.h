#pragma once

// IEEE 754 binary16 ("half precision") values, the form in which every embedding is stored: in the index
// database as little-endian bytes, two per value, with no header, and in the in-memory vector index.

#include <cstdint>
#include <span>
#include <vector>

namespace nimbret {

// The binary16 bits of the value nearest to `value`, ties to even; beyond the binary16 range, an infinity.
std::uint16_t halfFromFloat(float value);
// The exact single-precision value of binary16 bits.
float floatFromHalf(std::uint16_t half);

std::vector<std::uint16_t> halvesFromFloats(std::span<const float> values);
std::vector<float> floatsFromHalves(std::span<const std::uint16_t> halves);

// The stored form: each value as two little-endian bytes.
std::vector<std::uint8_t> halfBytes(std::span<const float> values);
// The values of a stored form: n bytes give n / 2 values; a trailing odd byte is ignored.
std::vector<std::uint16_t> halvesFromBytes(std::span<const std::uint8_t> bytes);

}  // namespace nimbret
