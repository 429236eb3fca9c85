#pragma once

// Plain text files to UTF-8 text: the strict reading of UTF-8, and the reading that detects the encoding.
// Both are pure functions of the bytes, safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>

namespace nimbret::documents {

// `bytes` when they are well-formed UTF-8, without a leading byte-order mark; absent when any sequence is
// ill-formed (an overlong form, a surrogate, a truncated sequence, a byte that never starts one).
std::optional<std::string> decodeStrictUTF8(std::string_view bytes);

// The text of `bytes` in the encoding they appear to be in, as UTF-8 without a leading byte-order mark. A
// byte-order mark names the encoding (UTF-8, UTF-16 or UTF-32, either byte order); without one, ICU's charset
// detector ranks the candidates and the first into which every byte converts without error is taken. Absent
// when the named encoding does not convert cleanly or no candidate does. The empty input gives the empty
// text.
std::optional<std::string> decodeDetectingEncoding(std::string_view bytes);

// The text of `bytes` in the encoding ICU knows by `name` (a converter name or alias such as "windows-1252"),
// as UTF-8; absent when the name is unknown or a byte sequence has no character in it.
std::optional<std::string> decodeInEncoding(std::string_view bytes, const char* name);

}  // namespace nimbret::documents
