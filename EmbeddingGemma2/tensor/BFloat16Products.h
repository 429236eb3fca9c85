#pragma once

namespace nimbret {

// Whether the tensor library multiplies bfloat16 matrices with its optimised kernels on this processor: it
// does where the processor has AVX-512 with its byte-and-word, vector-length and doubleword-and-quadword
// instructions. Elsewhere its bfloat16 products fall back to a plain loop on one thread, two to three
// hundred times slower than its 32-bit float products (a 1,024 × 768 by 768 × 3,072 product: 3 s against
// 11 ms on an eight-thread processor with AVX2 only). Read once.
bool fastBFloat16Products();

}  // namespace nimbret
