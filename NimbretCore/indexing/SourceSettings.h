#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/records/ItemKind.h"
#include "platform/json/Json.h"

namespace nimbret {

// The one block of configuration the app sends with a "settings" call: which folders join the home folder,
// which are left out, which item kinds are left out, whether Notes and Messages are indexed, and an optional
// folder that replaces the home folder.
//
// Paths are absolute, without "~" expansion, and compared as exact, case-sensitive texts; folders are given
// without a trailing "/" (only the excluded-folder test tolerates one).
//
// JSON: an object with the keys "includes", "excludes", "excludedKinds" (an array of kind names), "notes",
// "messages" and "homeOverride". Every key is optional on decoding and a key holding null takes the default;
// a value of the wrong type fails with the decoder's DecodingError. Encoding writes the keys in that order,
// "excludedKinds" in the kinds' declaration order, and "homeOverride" only when set.
struct SourceSettings {
    std::vector<std::string> includes{};
    std::vector<std::string> excludes{};
    std::set<ItemKind> excludedKinds{};
    bool notes = true;
    bool messages = true;
    std::optional<std::string> homeOverride{};

    // Equal when the folder lists are equal in order and every other field is equal.
    bool operator==(const SourceSettings&) const = default;
};

namespace json {
template <>
struct Coder<SourceSettings> {
    static Json encode(const SourceSettings& value);
    static SourceSettings decode(const Json& value);
    // Whether `key` is the key of one of the settings' fields.
    static bool isKey(std::string_view key);
};
}  // namespace json

}  // namespace nimbret
