/*
 * Turns a batch's mask into index tensors once, in the constructor, and then moves rows between
 * the batched, packed and spread layouts by indexed copies alone. Rows packed from a batch can go
 * through spread and gather around a step that mixes the tokens of one text, and end in unpack or
 * meanOfRows. The slot, owner and weight lists share one packed token order, so entry i of each
 * speaks of the same token. The rows added by rounding have no entry in them, which is why the
 * methods cut their input to the token count first.
 */
#include "EmbeddingGemma2/tensor/PackedRows.h"

#include <algorithm>
#include <stdexcept>

#include <ATen/ATen.h>

namespace nimbret {

namespace {

// Needs n ≥ 0 and multiple ≥ 1: with a multiple of 4, 5 becomes 8 and 8 stays 8.
std::int64_t roundedUp(std::int64_t n, std::int64_t multiple) {
    return (n + multiple - 1) / multiple * multiple;
}

at::Tensor longs(const std::vector<std::int64_t>& values) {
    return at::tensor(values, at::TensorOptions().dtype(at::kLong));
}

}  // namespace

PackedRows::PackedRows(const std::vector<std::vector<std::int64_t>>& mask, std::int64_t multiple) {
    // The order matters: front() is undefined on an empty mask, and a multiple of 0 would divide
    // by zero in roundedUp.
    if (mask.empty() || mask.front().empty() || multiple < 1)
        throw std::invalid_argument("packing needs at least one row of at least one position");
    batch_ = static_cast<std::int64_t>(mask.size());
    length_ = static_cast<std::int64_t>(mask.front().size());
    std::vector<std::int64_t> kept(mask.size());
    for (std::size_t b = 0; b < mask.size(); ++b) {
        const auto& row = mask[b];
        if (static_cast<std::int64_t>(row.size()) != length_)
            throw std::invalid_argument("packed rows must have one length");
        const auto last = std::find(row.rbegin(), row.rend(), 1);
        if (last == row.rend()) throw std::invalid_argument("a packed row needs an unmasked position");
        // The distance from the last 1 to the reverse end is its index plus one: for 1 0 1 0 it is
        // 3, so the 0 in the middle is kept.
        kept[b] = static_cast<std::int64_t>(row.rend() - last);
        tokens_ += kept[b];
    }
    rows_ = roundedUp(tokens_, multiple);
    // With one row this rounds the same count as rows_, so the two are equal; spread and gather
    // rely on that. The span can exceed L: 5 kept of 5 with a multiple of 4 gives 8.
    span_ = roundedUp(*std::max_element(kept.begin(), kept.end()), multiple);

    std::vector<std::int64_t> batched, spread, owners, positions;
    std::vector<float> weights;
    std::vector<float> counts(mask.size(), 0.0f);
    std::vector<std::int32_t> spreadMask(static_cast<std::size_t>(batch_ * span_), 0);
    // For the masks 1 1 0 0 0 and 1 0 1 0 0 with a multiple of 4, kept is 2 and 3, rows_ 8 and
    // span_ 4. The batched slots are then 0 1 5 6 7, the spread slots 0 1 4 5 6, and both counts
    // are 2.
    for (std::int64_t b = 0; b < batch_; ++b) {
        for (std::int64_t l = 0; l < kept[b]; ++l) {
            const std::int64_t m = mask[b][l];
            batched.push_back(b * length_ + l);
            spread.push_back(b * span_ + l);
            owners.push_back(b);
            positions.push_back(l);
            weights.push_back(static_cast<float>(m));
            counts[b] += static_cast<float>(m);
            spreadMask[b * span_ + l] = static_cast<std::int32_t>(m);
        }
    }
    positions.resize(static_cast<std::size_t>(rows_), 0);
    batchedSlots_ = longs(batched);
    spreadSlots_ = longs(spread);
    owners_ = longs(owners);
    positions_ = longs(positions);
    weights_ = at::tensor(weights, at::TensorOptions().dtype(at::kFloat));
    counts_ = at::tensor(counts, at::TensorOptions().dtype(at::kFloat)).unsqueeze(1);
    spreadMask_ = at::tensor(spreadMask, at::TensorOptions().dtype(at::kInt)).view({batch_, span_});
}

at::Tensor PackedRows::select(const at::Tensor& source, const at::Tensor& index, std::int64_t count) {
    at::Tensor out = at::empty({count, source.size(1)}, source.options());
    // A view of the result's first rows, already of the size the selection needs, so the values
    // land in `out` itself. The rows after it are uninitialized until zeroed below.
    at::Tensor selected = out.narrow(0, 0, index.size(0));
    at::index_select_out(selected, source, 0, index);
    if (count > index.size(0)) out.narrow(0, index.size(0), count - index.size(0)).zero_();
    return out;
}

at::Tensor PackedRows::pack(const at::Tensor& batched) const {
    if (batched.dim() != 3 || batched.size(0) != batch_ || batched.size(1) != length_)
        throw std::invalid_argument("packing takes [B, L, C]");
    return select(batched.reshape({batch_ * length_, batched.size(2)}), batchedSlots_, rows_);
}

at::Tensor PackedRows::unpack(const at::Tensor& packed) const {
    if (packed.dim() != 2 || packed.size(0) != rows_)
        throw std::invalid_argument("unpacking takes [rows, C]");
    at::Tensor out = at::zeros({batch_ * length_, packed.size(1)}, packed.options());
    out.index_copy_(0, batchedSlots_, packed.narrow(0, 0, tokens_));
    return out.view({batch_, length_, packed.size(1)});
}

at::Tensor PackedRows::spread(const at::Tensor& packed) const {
    if (packed.dim() != 2 || packed.size(0) != rows_)
        throw std::invalid_argument("spreading takes [rows, C]");
    // One row: the packed layout is the spread one.
    if (batch_ == 1) return packed;
    at::Tensor out = at::zeros({batch_ * span_, packed.size(1)}, packed.options());
    out.index_copy_(0, spreadSlots_, packed.narrow(0, 0, tokens_));
    return out;
}

at::Tensor PackedRows::gather(const at::Tensor& spread) const {
    if (spread.dim() != 2 || spread.size(0) != batch_ * span_)
        throw std::invalid_argument("gathering takes [B · span, C]");
    if (batch_ == 1) {
        // The narrowed view shares storage with the caller's tensor, so this clears the caller's
        // own rows.
        if (rows_ > tokens_) spread.narrow(0, tokens_, rows_ - tokens_).zero_();
        return spread;
    }
    return select(spread, spreadSlots_, rows_);
}

at::Tensor PackedRows::meanOfRows(const at::Tensor& packed) const {
    if (packed.dim() != 2 || packed.size(0) != rows_) throw std::invalid_argument("pooling takes [rows, C]");
    // Converting before the weighting makes the sums add in 32-bit floats whatever the packed
    // type; a masked position inside a kept row weighs 0.
    const at::Tensor weighted = packed.narrow(0, 0, tokens_).to(at::kFloat) * weights_.unsqueeze(1);
    at::Tensor sums = at::zeros({batch_, packed.size(1)}, at::TensorOptions().dtype(at::kFloat));
    sums.index_add_(0, owners_, weighted);
    return sums / counts_;
}

}  // namespace nimbret
