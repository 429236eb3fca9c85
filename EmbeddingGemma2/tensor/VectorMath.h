#pragma once

// Element helpers of the network's fused kernels: bfloat16 ↔ float conversions and an exponential written
// so that the compiler vectorises the loops that use them. Internal to the tensor folder's kernels.
//
// The kernels' row loops are compiled once per instruction-set level (NIMBRET_VECTOR_CLONES) and the
// best one the machine has is chosen when the program loads.

#include <algorithm>
#include <cstdint>
#include <cstring>

#define NIMBRET_VECTOR_CLONES __attribute__((target_clones("default", "arch=x86-64-v3", "arch=x86-64-v4")))
// The bodies the clones run: always inlined, so that each clone compiles them for its own instruction set.
#define NIMBRET_KERNEL inline __attribute__((always_inline))

namespace nimbret::vectormath {

NIMBRET_KERNEL float fromBFloat16(std::uint16_t bits) {
    const std::uint32_t wide = static_cast<std::uint32_t>(bits) << 16;
    float value;
    std::memcpy(&value, &wide, sizeof value);
    return value;
}

// Round to nearest even, as libtorch converts; NaN stays a (quiet) NaN.
NIMBRET_KERNEL std::uint16_t toBFloat16(float value) {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t rounded = (bits + 0x7fffu + ((bits >> 16) & 1u)) >> 16;
    return static_cast<std::uint16_t>(value != value ? 0x7fc0u : rounded);
}

// The value rounded to bfloat16 and back (what storing it in a bfloat16 tensor keeps).
NIMBRET_KERNEL float roundedToBFloat16(float value) {
    return fromBFloat16(toBFloat16(value));
}

// e^x to about one unit in the last place: 2^n · e^r with |r| ≤ ln 2 / 2 and a degree-6 polynomial for e^r.
// Below −87.3 the result is 0 (the exact value is then under float's normal range); above 88.3 it is
// e^88.3, which only matters where the result is used as 1 / (1 + e^x) (the sigmoid, then 0 either way).
// A NaN argument gives an unspecified value: the network's kernels never pass one.
NIMBRET_KERNEL float exponential(float x) {
    const float clamped = std::min(std::max(x, -87.3f), 88.3f);
    // Round to the nearest integer by the float's own rounding (exact for |v| < 2^22).
    const float n = (clamped * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    const float r = (clamped - n * 0.693359375f) + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    const float er = p * r * r + r + 1.0f;
    const std::uint32_t scaleBits = static_cast<std::uint32_t>(static_cast<std::int32_t>(n) + 127) << 23;
    float scale;
    std::memcpy(&scale, &scaleBits, sizeof scale);
    return x < -87.3f ? 0.0f : er * scale;
}

// 1 / (1 + e^−x).
NIMBRET_KERNEL float sigmoid(float x) {
    return 1.0f / (1.0f + exponential(-x));
}

}  // namespace nimbret::vectormath
