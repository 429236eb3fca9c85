#pragma once

#include <string>
#include <string_view>

namespace nimbret::testsupport {

// The JSON text {"<key>": [[…]], "b": 0}, `depth` levels deep with the object: the second member makes the
// object grow after its first member is complete, which copies that member whole, once per level.
inline std::string nestedArrays(int depth, std::string_view key = "a") {
    const auto arrays = static_cast<std::size_t>(depth > 1 ? depth - 1 : 0);
    return "{\"" + std::string(key) + "\": " + std::string(arrays, '[') + std::string(arrays, ']') +
           ", \"b\": 0}";
}

}  // namespace nimbret::testsupport
