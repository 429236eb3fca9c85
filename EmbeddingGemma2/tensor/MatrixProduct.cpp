#include "EmbeddingGemma2/tensor/MatrixProduct.h"

#include <algorithm>
#include <stdexcept>

#include <ATen/ATen.h>

namespace nimbret {

at::Tensor matrixProduct(const at::Tensor& x, const at::Tensor& weight) {
    if (weight.dim() != 2 || x.dim() < 1 || x.size(-1) != weight.size(1)) {
        throw std::invalid_argument("the input's last axis must match the matrix's columns");
    }
    const std::int64_t columns = x.size(-1);
    const std::int64_t rows = columns == 0 ? 0 : x.numel() / columns;
    auto shape = x.sizes().vec();
    shape.back() = weight.size(0);
    if (rows <= 16 || (rows <= kBlockRows && rows % 16 == 0)) return at::linear(x, weight).view(shape);
    const at::Tensor flat = x.reshape({rows, columns});
    at::Tensor out =
        at::empty({rows, weight.size(0)}, x.options().memory_format(at::MemoryFormat::Contiguous));
    const at::Tensor transposed = weight.t();
    for (std::int64_t begin = 0; begin < rows;) {
        std::int64_t count = std::min(kBlockRows, rows - begin);
        if (count > 16) count -= count % 16;
        // A block of whole rows of a contiguous result is itself contiguous, so the product writes in place.
        at::Tensor block = out.narrow(0, begin, count);
        at::mm_out(block, flat.narrow(0, begin, count), transposed);
        begin += count;
    }
    return out.view(shape);
}

}  // namespace nimbret
