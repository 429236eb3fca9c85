#include "NimbretCore/store/JournalEntry.h"

#include <array>

#include "NimbretCore/recall/Suggestion.h"
#include "platform/json/Fields.h"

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

std::optional<JournalEntry::Mode> journalMode(std::string_view rawValue) {
    for (std::size_t i = 0; i < modeNames.size(); ++i) {
        if (modeNames[i] == rawValue) return static_cast<JournalEntry::Mode>(i);
    }
    return std::nullopt;
}

namespace json {

JournalEntry::Mode Coder<JournalEntry::Mode>::decode(const Json& value) {
    auto text = Coder<std::string>::decode(value);
    if (auto mode = journalMode(text)) return *mode;
    throw DecodingError("Cannot initialize Mode from invalid value " + text);
}

constexpr auto shownFields = std::tuple{
    json::field("itemID", &JournalEntry::Shown::itemID),
    json::field("unitID", &JournalEntry::Shown::unitID),
    json::field("kind", &JournalEntry::Shown::kind),
    json::field("score", &JournalEntry::Shown::score),
    json::field("confidence", &JournalEntry::Shown::confidence),
    json::field("features", &JournalEntry::Shown::features),
};

Json Coder<JournalEntry::Shown>::encode(const JournalEntry::Shown& value) {
    return encodeFields(value, shownFields);
}

JournalEntry::Shown Coder<JournalEntry::Shown>::decode(const Json& value) {
    return decodeFields<JournalEntry::Shown>(value, shownFields);
}

constexpr auto journalEntryFields = std::tuple{
    json::field("mode", &JournalEntry::mode),
    json::field("bundleID", &JournalEntry::bundleID),
    json::field("fingerprint", &JournalEntry::fingerprint),
    json::field("dwellSeconds", &JournalEntry::dwellSeconds),
    json::field("suggestions", &JournalEntry::suggestions),
    json::field("debugContext", &JournalEntry::debugContext),
};

Json Coder<JournalEntry>::encode(const JournalEntry& value) {
    return encodeFields(value, journalEntryFields);
}

JournalEntry Coder<JournalEntry>::decode(const Json& value) {
    return decodeFields<JournalEntry>(value, journalEntryFields);
}

}  // namespace json

}  // namespace nimbret
