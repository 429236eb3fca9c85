#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nimbret::documents {

// The inflated bytes of the entry `name` of the zip archive held in `archive`, or absent when the archive
// cannot be opened (not a zip, truncated, inconsistent), has no such entry, the entry is encrypted or fails
// its checksum, or the entry would hold more than `limit` bytes. The size an entry claims is checked before
// anything is inflated, and inflation stops after `limit` + 1 bytes whatever it claims, so a small archive
// never costs more than `limit` bytes of memory. Safe for concurrent use.
std::optional<std::string> readZipEntry(std::string_view archive, const char* name, std::size_t limit);

}  // namespace nimbret::documents
