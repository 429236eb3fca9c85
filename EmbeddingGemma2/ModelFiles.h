#pragma once

#include <cstddef>

namespace nimbret {

// The largest JSON description that the readers of a model folder accept (config.json, quantization.json,
// tokenizer.json and its configuration): the real tokenizer description is some 33 MB, the others a few KiB.
// A larger file is refused as a read failure before it is parsed.
inline constexpr std::size_t maximumDescriptionBytes = std::size_t{128} << 20;

}  // namespace nimbret
