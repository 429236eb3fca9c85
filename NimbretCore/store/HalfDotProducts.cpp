/*
 * Scores a block of half-precision rows against one query vector, picking the implementation at
 * run time. A processor with AVX2, FMA and F16C gets a kernel that widens eight values at a time,
 * and other machines get a scalar loop over a scratch buffer. Both write one score per row and
 * keep no state between calls. Their last bits can differ, because the kernel rounds once per
 * fused step and adds in another order.
 */
#include "NimbretCore/store/HalfDotProducts.h"

#include <vector>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include "NimbretCore/store/HalfPrecision.h"

namespace nimbret {

namespace {

// `widened` must already hold at least `dimension` elements; its old contents are overwritten, so
// one buffer serves row after row.
float portableDot(const std::uint16_t* row, std::size_t dimension, const float* query,
                  std::vector<float>& widened) {
    for (std::size_t k = 0; k < dimension; ++k) widened[k] = floatFromHalf(row[k]);
    float sum = 0;
    for (std::size_t k = 0; k < dimension; ++k) sum += widened[k] * query[k];
    return sum;
}

void portableDotProducts(const std::uint16_t* rows, std::size_t m, std::size_t dimension, const float* query,
                         float* scores) {
    std::vector<float> widened(dimension);
    for (std::size_t r = 0; r < m; ++r)
        scores[r] = portableDot(rows + r * dimension, dimension, query, widened);
}

#if defined(__x86_64__)
// Folds the eight lanes in halves: lanes 1 to 8 become 6, 8, 10, 12, then 16 and 20 in the low two
// lanes, then 36.
__attribute__((target("avx2,fma,f16c"))) inline float horizontalSum(__m256 v) {
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_movehdup_ps(sum));
    return _mm_cvtss_f32(sum);
}

// Reads eight halves (16 bytes) with no alignment requirement, so the caller must have eight
// values left in the row.
__attribute__((target("avx2,fma,f16c"))) inline __m256 widen(const std::uint16_t* halves) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(halves)));
}

// Sums the products from `from` on, which the eight-wide loop can't take without reading past the
// row; gives 0 when nothing is left.
__attribute__((target("avx2,fma,f16c"))) float tail(const std::uint16_t* row, std::size_t from,
                                                    std::size_t dimension, const float* query) {
    float sum = 0;
    for (std::size_t k = from; k < dimension; ++k) sum += _cvtsh_ss(row[k]) * query[k];
    return sum;
}

// Four rows at a time: each query block is loaded once for four independent accumulation chains.
__attribute__((target("avx2,fma,f16c"))) void fusedDotProducts(const std::uint16_t* rows, std::size_t m,
                                                               std::size_t dimension, const float* query,
                                                               float* scores) {
    // Rounds down to a multiple of 8: dimension 19 gives 16, leaving elements 16 to 18 to tail();
    // below 8, tail() does the whole row.
    const std::size_t blocks = dimension & ~std::size_t{7};
    std::size_t r = 0;
    for (; r + 4 <= m; r += 4) {
        const std::uint16_t* a = rows + r * dimension;
        const std::uint16_t* b = a + dimension;
        const std::uint16_t* c = b + dimension;
        const std::uint16_t* d = c + dimension;
        __m256 sa = _mm256_setzero_ps(), sb = _mm256_setzero_ps(), sc = _mm256_setzero_ps(),
               sd = _mm256_setzero_ps();
        for (std::size_t k = 0; k < blocks; k += 8) {
            __m256 q = _mm256_loadu_ps(query + k);
            sa = _mm256_fmadd_ps(widen(a + k), q, sa);
            sb = _mm256_fmadd_ps(widen(b + k), q, sb);
            sc = _mm256_fmadd_ps(widen(c + k), q, sc);
            sd = _mm256_fmadd_ps(widen(d + k), q, sd);
        }
        scores[r] = horizontalSum(sa) + tail(a, blocks, dimension, query);
        scores[r + 1] = horizontalSum(sb) + tail(b, blocks, dimension, query);
        scores[r + 2] = horizontalSum(sc) + tail(c, blocks, dimension, query);
        scores[r + 3] = horizontalSum(sd) + tail(d, blocks, dimension, query);
    }
    // The zero to three rows left over, for example rows 4 to 6 when m is 7, with the same steps
    // per row as above.
    for (; r < m; ++r) {
        const std::uint16_t* a = rows + r * dimension;
        __m256 sa = _mm256_setzero_ps();
        for (std::size_t k = 0; k < blocks; k += 8)
            sa = _mm256_fmadd_ps(widen(a + k), _mm256_loadu_ps(query + k), sa);
        scores[r] = horizontalSum(sa) + tail(a, blocks, dimension, query);
    }
}

// The answer is worked out on the first call and kept. This check must precede any call of the
// kernel, whose instructions would fault on a processor without them.
bool hasFusedKernel() {
    // F16C is read from CPUID itself: not every compiler's __builtin_cpu_supports knows it.
    static const bool supported = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && [] {
        unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
        return __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0 && (ecx & bit_F16C) != 0;
    }();
    return supported;
}
#endif

}  // namespace

void halfDotProducts(const std::uint16_t* rows, std::size_t m, std::size_t dimension, const float* query,
                     float* scores) {
#if defined(__x86_64__)
    if (hasFusedKernel()) return fusedDotProducts(rows, m, dimension, query, scores);
#endif
    portableDotProducts(rows, m, dimension, query, scores);
}

}  // namespace nimbret
