#pragma once

// A tensor seen as rows of its last axis, for the fused kernels: the rows may lie at any uniform distance
// (a slice along an inner axis, such as one layer's per-layer inputs), the elements of a row are adjacent.
// Anything else is copied into a contiguous tensor first. Internal to the tensor folder's kernels.

#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>

namespace nimbret {

struct RowView {
    at::Tensor tensor;  // keeps the storage alive (a contiguous copy when the rows were not uniform)
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::int64_t rowStride = 0;  // elements from one row's start to the next

    explicit RowView(const at::Tensor& t) : tensor(t), columns(t.size(-1)) {
        rows = columns == 0 ? 0 : t.numel() / columns;
        rowStride = columns;
        // The leading axes of more than one element, outermost first: uniform rows when each one's
        // stride is the next one's times the next one's size.
        std::vector<std::int64_t> axes;
        for (std::int64_t i = 0; i + 1 < t.dim(); ++i)
            if (t.size(i) > 1) axes.push_back(i);
        bool uniform = columns <= 1 || t.stride(-1) == 1;
        for (std::size_t a = 0; uniform && a + 1 < axes.size(); ++a)
            uniform = t.stride(axes[a]) == t.stride(axes[a + 1]) * t.size(axes[a + 1]);
        if (!uniform) {
            tensor = t.contiguous();
        } else if (!axes.empty()) {
            rowStride = t.stride(axes.back());
        }
    }

    template <class T>
    T* data() const {
        return static_cast<T*>(tensor.data_ptr());
    }
};

}  // namespace nimbret
