#pragma once

// Bounds on the rounding error of the network's arithmetic, derived from the unit round-off of the types it
// computes in and the length of its sums (the standard forward error bounds of floating-point summation and
// dot products), never from a figure seen on one processor: each kernel may add its terms in another order
// or in another vector width, and every order stays within these bounds.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include <ATen/ATen.h>

namespace nimbret::rounding {

// The unit round-off u of a type: half the distance from 1 to the next value, so that rounding a real
// number x to the type gives x (1 + d) with |d| <= u.
inline double unitRoundoff(at::ScalarType type) {
    switch (type) {
        case at::kFloat:
            return std::ldexp(1.0, -24);
        case at::kBFloat16:
            return std::ldexp(1.0, -8);
        case at::kHalf:
            return std::ldexp(1.0, -11);
        case at::kDouble:
            return std::ldexp(1.0, -53);
        default:
            throw std::invalid_argument("not a floating-point type");
    }
}

// γ(n) = n u / (1 − n u): a sum of n terms, or a chain of n roundings, computed with unit round-off u errs
// by at most γ(n) times the sum of the terms' magnitudes, whatever the order of the additions.
inline double gamma(std::int64_t n, double u) {
    const double nu = static_cast<double>(n) * u;
    if (nu >= 1) throw std::invalid_argument("too many roundings for a bound");
    return nu / (1 - nu);
}

// Whether every element of `got` lies within its element of `bound` of `expected` (broadcast); names the
// worst element's ratio of error to bound when one does not.
inline ::testing::AssertionResult withinBound(const at::Tensor& got, const at::Tensor& expected,
                                              const at::Tensor& bound) {
    const auto error = (got.to(at::kDouble) - expected.to(at::kDouble)).abs();
    const auto ratio = error / bound.to(at::kDouble).clamp_min(1e-300);
    const double worst = ratio.max().item<double>();
    if (worst <= 1 && !error.isnan().any().item<bool>()) return ::testing::AssertionSuccess();
    std::ostringstream out;
    out << "an error reaches " << worst << " times its bound (largest error " << error.max().item<double>()
        << ")";
    return ::testing::AssertionFailure() << out.str();
}

// The bound on each element of x [..., c] times the transposed w [r, c], both holding values of the working
// type `type`, computed with the sums in 32-bit floats (products of two bfloat16 values are exact there) and
// the result rounded to `type`: γ(c) of the float sums times Σ|x||w|, plus the last rounding of the result.
// `matrixError` is the relative error of each of the matrix's values as the product sees them, where it
// computes them itself (a quantised matrix expanded in floats and rounded to the working type). In doubles,
// [..., r].
inline at::Tensor productBound(const at::Tensor& x, const at::Tensor& w, at::ScalarType type,
                               double matrixError = 0) {
    const auto magnitudes = at::matmul(x.to(at::kDouble).abs(), w.to(at::kDouble).abs().t());
    const auto exact = at::matmul(x.to(at::kDouble), w.to(at::kDouble).t());
    const double u = type == at::kFloat ? 0.0 : unitRoundoff(type);
    const double sums = gamma(x.size(-1), unitRoundoff(at::kFloat));
    return ((1 + matrixError) * (1 + sums) - 1) * (1 + u) * magnitudes + u * exact.abs();
}

// The relative error of a quantised matrix's values as a product expands them itself: scale · integer + bias
// in floats (two roundings, or one where the multiply and the add fuse), then rounded to the working type
// `type`, where a value that another expansion rounded the other way lies one step of the type apart.
inline double expansionError(at::ScalarType type) {
    return 2 * unitRoundoff(type) + 2 * unitRoundoff(at::kFloat);
}

// Whether `y` is x times the transposed w within productBound.
inline ::testing::AssertionResult isProduct(const at::Tensor& y, const at::Tensor& x, const at::Tensor& w,
                                            at::ScalarType type, double matrixError = 0) {
    const auto exact = at::matmul(x.to(at::kDouble), w.to(at::kDouble).t());
    return withinBound(y, exact, productBound(x, w, type, matrixError));
}

}  // namespace nimbret::rounding
