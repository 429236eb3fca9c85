#pragma once

#include <cstddef>
#include <cstdint>

namespace nimbret {

// scores[r] = the dot product of row r of `rows` (m rows of `dimension` binary16 values, back to back) with
// `query` (`dimension` single-precision values), for r in [0, m). Each stored value is widened exactly to
// single precision and the products are summed in single precision. Where the processor has F16C and FMA,
// the values are widened in registers as they stream in, so the rows are read once and nothing else is
// written; otherwise each row is widened into a small buffer first.
void halfDotProducts(const std::uint16_t* rows, std::size_t m, std::size_t dimension, const float* query,
                     float* scores);

}  // namespace nimbret
