/*
 * Normalises the rows of a tensor by their root mean square, alone or together with a residual
 * addition, spread over threads by rows. The two public functions view the input through RowView,
 * bring weights to contiguous 32-bit floats and let dispatchWorkingType pick the element type.
 * parallel_for then hands ranges of rows to the normRowsOf and residualRowsOf overloads, which
 * lead through the functions marked NIMBRET_VECTOR_CLONES to the templates doing the arithmetic.
 * Input rows lie rowStride elements apart, residual and output rows one column count apart.
 * Pointers are moved to a range's first row beforehand, so the kernels count from row 0.
 */
#include "EmbeddingGemma2/tensor/RMSNorm.h"

#include <cmath>
#include <stdexcept>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include "EmbeddingGemma2/tensor/ElementAccess.h"
#include "EmbeddingGemma2/tensor/RowView.h"

namespace nimbret {

namespace {

// The factor 1 / √(mean of v² + eps) of `n` values, each first multiplied by `inputScale` and rounded to
// the working type when `Scaled` (without a scale the values are taken as they are, which is what a scale
// of 1 gives).
template <bool Scaled, class T>
NIMBRET_KERNEL float inverseRMS(const T* x, std::int64_t n, float eps, float inputScale) {
    // The values [3, 4] with eps 0 give sum 25, mean 12.5 and the factor 1 / √12.5 ≈ 0.283, which
    // makes the normalised row about [0.849, 1.131]. The simd reduction may add the squares in
    // another order than a plain loop, so the last bits can depend on the vector width.
    float sum = 0;
#pragma omp simd reduction(+ : sum)
    for (std::int64_t j = 0; j < n; ++j) {
        float v = Element<T>::load(x[j]);
        if constexpr (Scaled) v = Element<T>::round(v * inputScale);
        sum += v * v;
    }
    // For a row of zeros eps alone stands under the root, so a positive eps keeps the factor
    // finite and the row stays zero. `n` is not 0 here, because RowView reports no rows for a
    // tensor without columns.
    return 1.0f / std::sqrt(sum / static_cast<float>(n) + eps);
}

// Needs two passes over each row, since the factor depends on all of its values before the first
// can be written. `Scaled` is a template parameter so that the inner loops hold no test of the
// scale.
template <bool Scaled, class T>
NIMBRET_KERNEL void normRowsWith(const T* x, std::int64_t xStride, const float* weight, T* out,
                                 std::int64_t rows, std::int64_t n, float eps, float inputScale) {
    for (std::int64_t r = 0; r < rows; ++r) {
        // The strides differ on purpose: the input may be a slice whose rows lie apart, while the
        // output is contiguous. With n = 4 and xStride = 12, row 2 is read from element 24 and
        // written from element 8.
        const T* row = x + r * xStride;
        T* o = out + r * n;
        const float factor = inverseRMS<Scaled>(row, n, eps, inputScale);
#pragma omp simd
        for (std::int64_t j = 0; j < n; ++j) {
            float v = Element<T>::load(row[j]);
            // Must scale and round exactly as inverseRMS does, or the factor would belong to other
            // values than those it multiplies.
            if constexpr (Scaled) v = Element<T>::round(v * inputScale);
            o[j] = Element<T>::store(v * factor * weight[j]);
        }
    }
}

// An exact comparison is enough: it only picks the loop without the product. Values stored in the
// working type survive a multiplication by 1 and the rounding unchanged, so both branches would
// give the same result for a scale of 1.
template <class T>
NIMBRET_KERNEL void normRows(const T* x, std::int64_t xStride, const float* weight, T* out, std::int64_t rows,
                             std::int64_t n, float eps, float inputScale) {
    if (inputScale == 1.0f) {
        normRowsWith<false>(x, xStride, weight, out, rows, n, eps, inputScale);
    } else {
        normRowsWith<true>(x, xStride, weight, out, rows, n, eps, inputScale);
    }
}

// A plain function per element type carries the vector clones; the template it calls holds the
// shared arithmetic.
NIMBRET_VECTOR_CLONES void normRowsFloat(const float* x, std::int64_t xStride, const float* weight,
                                         float* out, std::int64_t rows, std::int64_t n, float eps,
                                         float inputScale) {
    normRows(x, xStride, weight, out, rows, n, eps, inputScale);
}

NIMBRET_VECTOR_CLONES void normRowsBFloat16(const std::uint16_t* x, std::int64_t xStride, const float* weight,
                                            std::uint16_t* out, std::int64_t rows, std::int64_t n, float eps,
                                            float inputScale) {
    normRows(x, xStride, weight, out, rows, n, eps, inputScale);
}

// Overloads on the pointer type, so the generic lambda in rmsNorm can call one name for either
// element type. bfloat16 values travel as std::uint16_t.
inline void normRowsOf(const float* x, std::int64_t s, const float* w, float* o, std::int64_t rows,
                       std::int64_t n, float eps, float k) {
    normRowsFloat(x, s, w, o, rows, n, eps, k);
}
inline void normRowsOf(const std::uint16_t* x, std::int64_t s, const float* w, std::uint16_t* o,
                       std::int64_t rows, std::int64_t n, float eps, float k) {
    normRowsBFloat16(x, s, w, o, rows, n, eps, k);
}

// sum = round(round(residual + round(norm(x)·w)) · scale); normalized = norm(sum)·next. Without `Scaled`
// the sum is not multiplied (as by a scale of 1, whose rounding keeps it).
template <bool Scaled, class T>
NIMBRET_KERNEL void residualRowsWith(const T* residual, const T* x, std::int64_t xStride, const float* weight,
                                     float scale, const float* next, T* sum, T* normalized, std::int64_t rows,
                                     std::int64_t n, float eps) {
    for (std::int64_t r = 0; r < rows; ++r) {
        const T* row = x + r * xStride;
        const T* h = residual + r * n;
        T* s = sum + r * n;
        // Taken from `x` without a scale: in this step `scale` applies to the sum with the
        // residual, not to the input of the norm.
        const float factor = inverseRMS<false>(row, n, eps, 1.0f);
        float squares = 0;
#pragma omp simd reduction(+ : squares)
        for (std::int64_t j = 0; j < n; ++j) {
            // Rounded before the addition, because the normalised value counts as a stored result
            // of its own. Adding it unrounded would give other bits in bfloat16 than separate
            // steps do.
            const float v = Element<T>::round(Element<T>::load(row[j]) * factor * weight[j]);
            float total = Element<T>::round(Element<T>::load(h[j]) + v);
            if constexpr (Scaled) total = Element<T>::round(total * scale);
            s[j] = Element<T>::store(total);
            // Squares the rounded total, the value just stored, so the second factor is the one a
            // separate normalisation of `sum` would find. With residual [1, 1], normalised values
            // [2, 2] and scale 0.5 the totals are [1.5, 1.5], squares is 4.5 and the mean 2.25, so
            // nextFactor is 1 / 1.5 for eps 0.
            squares += total * total;
        }
        // `normalized` is null whenever `next` is, so nothing below may run without a next weight.
        if (!next) continue;
        const float nextFactor = 1.0f / std::sqrt(squares / static_cast<float>(n) + eps);
        T* o = normalized + r * n;
#pragma omp simd
        for (std::int64_t j = 0; j < n; ++j)
            o[j] = Element<T>::store(Element<T>::load(s[j]) * nextFactor * next[j]);
    }
}

// Chooses the loop without the scale product when the scale is exactly 1, which is also the value
// addRMSNorm passes when no scale is given.
template <class T>
NIMBRET_KERNEL void residualRows(const T* residual, const T* x, std::int64_t xStride, const float* weight,
                                 float scale, const float* next, T* sum, T* normalized, std::int64_t rows,
                                 std::int64_t n, float eps) {
    if (scale == 1.0f) {
        residualRowsWith<false>(residual, x, xStride, weight, scale, next, sum, normalized, rows, n, eps);
    } else {
        residualRowsWith<true>(residual, x, xStride, weight, scale, next, sum, normalized, rows, n, eps);
    }
}

NIMBRET_VECTOR_CLONES void residualRowsFloat(const float* residual, const float* x, std::int64_t xStride,
                                             const float* weight, float scale, const float* next, float* sum,
                                             float* normalized, std::int64_t rows, std::int64_t n,
                                             float eps) {
    residualRows(residual, x, xStride, weight, scale, next, sum, normalized, rows, n, eps);
}

NIMBRET_VECTOR_CLONES void residualRowsBFloat16(const std::uint16_t* residual, const std::uint16_t* x,
                                                std::int64_t xStride, const float* weight, float scale,
                                                const float* next, std::uint16_t* sum,
                                                std::uint16_t* normalized, std::int64_t rows, std::int64_t n,
                                                float eps) {
    residualRows(residual, x, xStride, weight, scale, next, sum, normalized, rows, n, eps);
}

// Overloads on the element type, as normRowsOf does for the plain norm. `o` and `next` may be
// null, but only together.
inline void residualRowsOf(const float* h, const float* x, std::int64_t xs, const float* w, float k,
                           const float* next, float* s, float* o, std::int64_t rows, std::int64_t n,
                           float eps) {
    residualRowsFloat(h, x, xs, w, k, next, s, o, rows, n, eps);
}
inline void residualRowsOf(const std::uint16_t* h, const std::uint16_t* x, std::int64_t xs, const float* w,
                           float k, const float* next, std::uint16_t* s, std::uint16_t* o, std::int64_t rows,
                           std::int64_t n, float eps) {
    residualRowsBFloat16(h, x, xs, w, k, next, s, o, rows, n, eps);
}

// An undefined weight passes through for the caller to decide: rmsNorm never sends one, addRMSNorm
// refuses it for the norm and takes it as "no second normalisation" for the next weight. Only the
// number of values is checked, so [1, n] is as good as [n]. The result is contiguous because the
// kernels index it through a bare pointer.
at::Tensor floatWeight(const at::Tensor& weight, std::int64_t n) {
    if (!weight.defined()) return weight;
    if (weight.numel() != n) throw std::invalid_argument("the norm weight must have one value per column");
    return weight.to(at::kFloat).contiguous();
}

// Rows per parallel task, worth about 32768 values, so that small inputs are not split into tasks
// too short to pay. 768 columns give 42 rows. Rows longer than 32768 values would give 0 and are
// raised to 1, and the inner maximum avoids a division by 0 columns.
std::int64_t grainFor(std::int64_t columns) {
    return std::max<std::int64_t>(1, 32768 / std::max<std::int64_t>(columns, 1));
}

}  // namespace

at::Tensor rmsNorm(const at::Tensor& x, const at::Tensor& weight, float eps,
                   std::optional<float> inputScale) {
    RECORD_FUNCTION("nimbret::rms_norm", std::vector<c10::IValue>());
    const RowView in(x);
    // Without a weight the values are multiplied by ones, which keeps them.
    const at::Tensor w = weight.defined() ? floatWeight(weight, in.columns)
                                          : at::ones({in.columns}, at::TensorOptions(at::kFloat));
    // Takes the shape of `x` but not its strides, since the kernels write the rows densely.
    at::Tensor out = at::empty(x.sizes(), x.options().memory_format(at::MemoryFormat::Contiguous));
    dispatchWorkingType(x.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        const T* source = in.data<T>();
        T* target = static_cast<T*>(out.data_ptr());
        const float* wv = w.data_ptr<float>();
        // Each task writes only its own rows of `out`, so the tasks need no locking. The source
        // start moves by rowStride per row and the target start by the column count.
        at::parallel_for(0, in.rows, grainFor(in.columns), [&](std::int64_t from, std::int64_t to) {
            normRowsOf(source + from * in.rowStride, in.rowStride, wv, target + from * in.columns, to - from,
                       in.columns, eps, inputScale.value_or(1.0f));
        });
    });
    return out;
}

ResidualSum addRMSNorm(const at::Tensor& residual, const at::Tensor& x, const at::Tensor& weight, float eps,
                       const at::Tensor& scale, const at::Tensor& nextWeight) {
    RECORD_FUNCTION("nimbret::add_rms_norm", std::vector<c10::IValue>());
    // The kernel addresses the residual with the row numbers and element type of `x`, so a
    // residual that would merely broadcast is refused here.
    if (residual.sizes() != x.sizes() || residual.scalar_type() != x.scalar_type()) {
        throw std::invalid_argument("the residual must have the shape and type of the normalised input");
    }
    const RowView in(x);
    // RowView allows spaced rows for `x` alone; the residual is read at r · n and therefore has to
    // be contiguous.
    const at::Tensor h = residual.contiguous();
    const at::Tensor w = floatWeight(weight, in.columns);
    if (!w.defined()) throw std::invalid_argument("the residual step needs a norm weight");
    const at::Tensor next = floatWeight(nextWeight, in.columns);
    if (scale.defined() && scale.numel() != 1) throw std::invalid_argument("the scale must be one value");
    // The scale is read out once as a 32-bit float; 1 stands for "none" and selects the loop
    // without the product.
    const float k = scale.defined() ? scale.to(at::kFloat).item<float>() : 1.0f;
    ResidualSum out;
    const auto options = x.options().memory_format(at::MemoryFormat::Contiguous);
    out.sum = at::empty(x.sizes(), options);
    if (next.defined()) out.normalized = at::empty(x.sizes(), options);
    dispatchWorkingType(x.scalar_type(), [&](auto tag) {
        using T = decltype(tag);
        const T* hv = static_cast<const T*>(h.data_ptr());
        const T* source = in.data<T>();
        T* sum = static_cast<T*>(out.sum.data_ptr());
        // Both pointers are null or both are set, which is the condition the kernel relies on when
        // it tests `next` alone.
        T* normalized = next.defined() ? static_cast<T*>(out.normalized.data_ptr()) : nullptr;
        const float* nv = next.defined() ? next.data_ptr<float>() : nullptr;
        at::parallel_for(0, in.rows, grainFor(in.columns), [&](std::int64_t from, std::int64_t to) {
            const std::int64_t n = in.columns;
            // The offset is added to `normalized` only when it is set, so a null pointer reaches
            // the kernel still null.
            residualRowsOf(hv + from * n, source + from * in.rowStride, in.rowStride, w.data_ptr<float>(), k,
                           nv, sum + from * n, normalized ? normalized + from * n : nullptr, to - from, n,
                           eps);
        });
    });
    return out;
}

}  // namespace nimbret
