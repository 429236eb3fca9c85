#pragma once

#include <cstddef>
#include <string_view>

namespace nimbret {

// A range of a UTF-8 text in byte offsets, begin <= end. Every range the text layer hands out lies on scalar
// boundaries of the text it was taken from.
struct TextRange {
    std::size_t begin = 0;
    std::size_t end = 0;

    std::size_t size() const { return end - begin; }
    bool empty() const { return begin == end; }
    // The bytes of the range in `text`. Requires end <= text.size().
    std::string_view of(std::string_view text) const { return text.substr(begin, end - begin); }

    friend bool operator==(const TextRange&, const TextRange&) = default;
};

}  // namespace nimbret
