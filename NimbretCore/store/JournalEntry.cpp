#include "NimbretCore/store/JournalEntry.h"

#include <array>

#include "NimbretCore/recall/Suggestion.h"

namespace nimbret {

namespace {
constexpr std::array<std::string_view, 3> modeNames{"pull", "ambient", "shadow"};
}

JournalEntry::Shown::Shown(std::int64_t itemID, std::int64_t unitID, ItemKind kind, double score,
                           double confidence, Features features)
    : itemID(itemID), unitID(unitID), kind(kind), score(score), confidence(confidence), features(features) {}

JournalEntry::Shown::Shown(const Suggestion& suggestion)
    : Shown(suggestion.item.id, suggestion.unit.id, suggestion.item.kind, suggestion.score,
            suggestion.confidence, suggestion.features) {}

std::string_view rawValue(JournalEntry::Mode mode) {
    return modeNames[static_cast<std::size_t>(mode)];
}

namespace json {

JournalEntry::Mode Coder<JournalEntry::Mode>::decode(const Json& value) {
    auto text = Coder<std::string>::decode(value);
    for (std::size_t i = 0; i < modeNames.size(); ++i) {
        if (modeNames[i] == text) return static_cast<JournalEntry::Mode>(i);
    }
    throw DecodingError("Cannot initialize Mode from invalid value " + text);
}

Json Coder<JournalEntry::Shown>::encode(const JournalEntry::Shown& value) {
    Json object = Json::object();
    put(object, "itemID", value.itemID);
    put(object, "unitID", value.unitID);
    put(object, "kind", value.kind);
    put(object, "score", value.score);
    put(object, "confidence", value.confidence);
    put(object, "features", value.features);
    return object;
}

JournalEntry::Shown Coder<JournalEntry::Shown>::decode(const Json& value) {
    return JournalEntry::Shown(required<std::int64_t>(value, "itemID"),
                               required<std::int64_t>(value, "unitID"), required<ItemKind>(value, "kind"),
                               required<double>(value, "score"), required<double>(value, "confidence"),
                               required<Features>(value, "features"));
}

Json Coder<JournalEntry>::encode(const JournalEntry& value) {
    Json object = Json::object();
    put(object, "mode", value.mode);
    put(object, "bundleID", value.bundleID);
    put(object, "fingerprint", value.fingerprint);
    put(object, "dwellSeconds", value.dwellSeconds);
    put(object, "suggestions", value.suggestions);
    put(object, "debugContext", value.debugContext);
    return object;
}

JournalEntry Coder<JournalEntry>::decode(const Json& value) {
    JournalEntry entry;
    entry.mode = required<JournalEntry::Mode>(value, "mode");
    entry.bundleID = required<std::string>(value, "bundleID");
    entry.fingerprint = required<std::string>(value, "fingerprint");
    entry.dwellSeconds = required<double>(value, "dwellSeconds");
    entry.suggestions = required<std::vector<JournalEntry::Shown>>(value, "suggestions");
    entry.debugContext = optional<std::string>(value, "debugContext");
    return entry;
}

}  // namespace json

}  // namespace nimbret
