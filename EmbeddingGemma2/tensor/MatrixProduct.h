#pragma once

#include <cstdint>

#include <ATen/core/Tensor.h>

namespace nimbret {

// x [..., c] times the transposed matrix `weight` [r, c] -> [..., r] (contiguous, x's type), through the
// library's dense product. The rows of x are multiplied in blocks of at most `kBlockRows` rows whose count
// is a multiple of 16, plus one last block of the remaining rows: the library's bfloat16 product runs
// several times slower on a row count that is not a multiple of 16 (such as 8 texts of 1,325 tokens) and on
// very tall inputs. The blocks write straight into the result.
inline constexpr std::int64_t kBlockRows = 4096;
at::Tensor matrixProduct(const at::Tensor& x, const at::Tensor& weight);

}  // namespace nimbret
