#include "NimbretCore/indexing/SourceSettings.h"

namespace nimbret::json {

Json Coder<SourceSettings>::encode(const SourceSettings& value) {
    Json object = Json::object();
    put(object, "includes", value.includes);
    put(object, "excludes", value.excludes);
    put(object, "excludedKinds",
        std::vector<ItemKind>(value.excludedKinds.begin(), value.excludedKinds.end()));
    put(object, "notes", value.notes);
    put(object, "messages", value.messages);
    put(object, "homeOverride", value.homeOverride);
    return object;
}

SourceSettings Coder<SourceSettings>::decode(const Json& value) {
    SourceSettings settings;
    if (auto includes = optional<std::vector<std::string>>(value, "includes")) settings.includes = *includes;
    if (auto excludes = optional<std::vector<std::string>>(value, "excludes")) settings.excludes = *excludes;
    if (auto kinds = optional<std::vector<ItemKind>>(value, "excludedKinds")) {
        settings.excludedKinds = std::set<ItemKind>(kinds->begin(), kinds->end());
    }
    settings.notes = optional<bool>(value, "notes").value_or(true);
    settings.messages = optional<bool>(value, "messages").value_or(true);
    settings.homeOverride = optional<std::string>(value, "homeOverride");
    return settings;
}

}  // namespace nimbret::json
