#pragma once

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

namespace nimbret {

// The rows of a batch laid end to end, for the steps of a forward pass that treat every token on its own
// (the products, the norms, the feed-forward): a batch of texts of different lengths then costs what its
// tokens cost, not B times its longest row.
//
// Each row of the B × L mask is kept up to its last unmasked position (what follows is padding that no
// real position sees); the kept positions of row 0, then of row 1 and so on are the packed tokens, and
// `rows` rounds their count up to a multiple of `multiple` with rows of zeros. Attention, which mixes the
// tokens of one row, runs on the spread layout: B rows of `span` positions (the longest kept row rounded
// up to `multiple`), each row's tokens at its start and zeros after them. A masked position inside a kept
// row stays in place, so every token keeps its position in its row.
//
// Immutable; the index tensors live on the CPU.
class PackedRows {
  public:
    // Requires B ≥ 1 rows of one length L ≥ 1, each holding a 1, and `multiple` ≥ 1.
    PackedRows(const std::vector<std::vector<std::int64_t>>& mask, std::int64_t multiple);

    std::int64_t batch() const { return batch_; }
    std::int64_t length() const { return length_; }
    std::int64_t tokens() const { return tokens_; }
    std::int64_t rows() const { return rows_; }
    std::int64_t span() const { return span_; }

    // The position of each packed row in its batch row, [rows] (int64); 0 for the added rows.
    const at::Tensor& positions() const { return positions_; }
    // The mask over the spread layout, [B, span] (int32): the mask rows, 0 past L.
    const at::Tensor& spreadMask() const { return spreadMask_; }

    // [B, L, C] -> [rows, C]: the kept positions in packed order, then zero rows.
    at::Tensor pack(const at::Tensor& batched) const;
    // [rows, C] -> [B, L, C]: each packed token at its place, zeros at the positions not kept.
    at::Tensor unpack(const at::Tensor& packed) const;
    // [rows, C] -> [B · span, C], the spread layout (zeros past each row's tokens). With one row the two
    // layouts are the same, and `packed` itself is returned.
    at::Tensor spread(const at::Tensor& packed) const;
    // [B · span, C] -> [rows, C]: the tokens back in packed order, then zero rows. With one row, `spread`
    // itself, its rows past the tokens set to zero.
    at::Tensor gather(const at::Tensor& spread) const;
    // [rows, C] -> [B, C] in float32: each batch row's mean over its unmasked positions.
    at::Tensor meanOfRows(const at::Tensor& packed) const;

  private:
    // `source` rows at `index` into a zero tensor of `count` rows.
    static at::Tensor select(const at::Tensor& source, const at::Tensor& index, std::int64_t count);

    std::int64_t batch_ = 0, length_ = 0, tokens_ = 0, rows_ = 0, span_ = 0;
    at::Tensor batchedSlots_;  // [tokens]: b · L + l of each packed token
    at::Tensor spreadSlots_;   // [tokens]: b · span + l
    at::Tensor owners_;        // [tokens]: b
    at::Tensor weights_;       // [tokens] float32: the mask value
    at::Tensor counts_;        // [B, 1] float32: the unmasked positions of each row
    at::Tensor positions_;
    at::Tensor spreadMask_;
};

}  // namespace nimbret
