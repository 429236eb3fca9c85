/*
 * Maps the settings to and from JSON through one table of keys and members, shared by encoding,
 * decoding and the key test, so an entry added to it reaches all three.
 */
#include "NimbretCore/indexing/SourceSettings.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

// The order of the entries sets the order in which encoding writes the keys.
constexpr auto sourceSettingsFields = std::tuple{
    json::defaulted("includes", &SourceSettings::includes),
    json::defaulted("excludes", &SourceSettings::excludes),
    json::defaulted("excludedKinds", &SourceSettings::excludedKinds),
    json::defaulted("notes", &SourceSettings::notes),
    json::defaulted("messages", &SourceSettings::messages),
    json::field("homeOverride", &SourceSettings::homeOverride),
};

Json Coder<SourceSettings>::encode(const SourceSettings& value) {
    return encodeFields(value, sourceSettingsFields);
}

SourceSettings Coder<SourceSettings>::decode(const Json& value) {
    return decodeFields<SourceSettings>(value, sourceSettingsFields);
}

bool Coder<SourceSettings>::isKey(std::string_view key) {
    return hasField(sourceSettingsFields, key);
}

}  // namespace nimbret::json
