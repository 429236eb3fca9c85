#pragma once

#include <string>
#include <string_view>

namespace nimbret::testsupport {

// A web page scrubbed by the regular expressions themselves (ICU's matcher, which backtracks) and plain
// replacements of the six entities: what the linear scans of scrubbedWebPage must give. Slow on large pages
// with unclosed openings, so only for small ones.
std::string scrubbedByPatterns(std::string_view html);

}  // namespace nimbret::testsupport
