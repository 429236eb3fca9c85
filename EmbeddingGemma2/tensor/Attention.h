#pragma once

#include <cstdint>
#include <optional>

#include <ATen/core/Tensor.h>

namespace nimbret {

// Scaled dot-product attention with grouped key/value heads, without copying them: query head h reads
// key/value head h / (A / K).
//
// - `queries` [B, A, Lq, d], `keys` and `values` [B, K, Lk, d], one floating-point type; A a multiple of K.
// - `scale` multiplies the query·key scores.
// - `mask`: undefined (every key seen), or a boolean tensor broadcastable to [B, A, Lq, Lk] whose head axis
//   is 1 or A; false marks a score that is not seen. Masked scores take the most negative finite value of the
//   score type before the softmax, so a query that sees no key at all averages every value and stays finite.
// - `window`: for self-attention (Lq = Lk), keys more than `window` positions from their query are hidden
//   too, as by `bandMask`, and only the keys within the band are read, at a cost linear in the length. A
//   query that sees no key then averages the values of its band rather than all values (this only concerns
//   padding queries, whose keys nothing else sees); every other query gets exactly what the full band mask
//   gives.
// Softmax runs in 32-bit floats; scores are made for parts of the batch or blocks of queries at a time, so
// memory stays bounded for long contexts. Float attention over every key goes a few query rows at a time,
// each block from its scores to its weighted values on one thread, its scores in that core's cache. Returns
// [B, A, Lq, d] in the queries' type. The products read queries laid out [B, Lq, A, d] when K = 1 (see
// HeadLayout::tokenMajor) and [B, A, Lq, d] when K = A without copying them, and the result is laid out the
// same way: with K = 1 it is the transposed view of a contiguous [B, Lq, A, d], so that `.transpose(1, 2)`
// gives each token's heads side by side.
at::Tensor scaledDotProductAttention(const at::Tensor& queries, const at::Tensor& keys,
                                     const at::Tensor& values, double scale, const at::Tensor& mask,
                                     std::optional<std::int64_t> window = std::nullopt);

// The boolean mask [B, 1, 1, L] of the keys an integer (0/1) or boolean `keyMask` [B, L] lets every query
// see; with a `window` w, combined with the band |q − k| ≤ w into [B, 1, L, L].
at::Tensor bandMask(const at::Tensor& keyMask, std::optional<std::int64_t> window);

}  // namespace nimbret
