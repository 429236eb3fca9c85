/*
 * Asks the processor once for three AVX-512 extensions and keeps the answer; other architectures
 * get false at compile time.
 */
#include "EmbeddingGemma2/tensor/BFloat16Products.h"

namespace nimbret {

bool fastBFloat16Products() {
#if defined(__x86_64__)
    static const bool fast = __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl") &&
                             __builtin_cpu_supports("avx512dq");
    return fast;
#else
    return false;
#endif
}

}  // namespace nimbret
