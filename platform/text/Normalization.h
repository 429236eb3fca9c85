#pragma once

#include <string>
#include <string_view>

namespace nimbret {

// The canonical composition (Unicode NFC) of a UTF-8 text. Two valid texts are canonically equivalent (the
// equality under which "e" + U+0301 equals "é") exactly when their NFC forms are the same bytes. A text that
// is not valid UTF-8 is returned unchanged, so it equals only itself. Safe for concurrent use.
std::string nfcNormalized(std::string_view utf8);

// Whether two UTF-8 texts are canonically equivalent; byte-equal texts always are.
bool canonicallyEquivalent(std::string_view a, std::string_view b);

}  // namespace nimbret
