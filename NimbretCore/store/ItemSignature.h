#pragma once

// The text the index store keeps beside each item, which changes whenever the item must be indexed again.

#include <string>
#include <string_view>

#include "NimbretCore/records/Item.h"

namespace nimbret {

// For file and note items: decimal size, "-", whole Unix seconds of `modified` (truncated toward zero), "-",
// "1" for metadata-only or "0". A 512-byte file modified 7.9 s after 1970 gives "512-7-0".
std::string contentSignature(const Item& item);

// For message items and their photos: the lowercase hexadecimal SHA-256 of the UTF-8 bytes of the text that
// the messages reader composes for the item.
std::string messageSignature(std::string_view composedText);

}  // namespace nimbret
