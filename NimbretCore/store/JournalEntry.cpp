/*
 * Builds shown suggestions, names journal modes and converts entries to and from JSON. Each struct
 * has one table pairing JSON keys with members, and both directions walk that table, so they
 * cannot drift apart. Journal stores the suggestion list as JSON text made by these coders, and
 * its statistics decode it again.
 */
#include "NimbretCore/store/JournalEntry.h"

#include "NimbretCore/records/Suggestion.h"
#include "platform/json/Fields.h"

namespace nimbret {

JournalEntry::Shown::Shown(std::int64_t itemID, std::int64_t unitID, ItemKind kind, double score,
                           double confidence, Features features)
    : itemID(itemID), unitID(unitID), kind(kind), score(score), confidence(confidence), features(features) {}

// Copies the values, so the record does not depend on the suggestion afterwards.
JournalEntry::Shown::Shown(const Suggestion& suggestion)
    : Shown(suggestion.item.id, suggestion.unit.id, suggestion.item.kind, suggestion.score,
            suggestion.confidence, suggestion.features) {}

// Journal writes this text to the mode column, so renaming a mode would stop existing rows from
// being recognised.
std::string_view rawValue(JournalEntry::Mode mode) {
    return journalModeNames.nameOf(mode);
}

std::optional<JournalEntry::Mode> journalMode(std::string_view rawValue) {
    return journalModeNames.valueNamed(rawValue);
}

namespace json {

JournalEntry::Mode Coder<JournalEntry::Mode>::decode(const Json& value) {
    return decodeName(value, journalModeNames, "Mode");
}

// These keys are in stored journal rows. After a rename, older lists would no longer decode, and
// the statistics would treat them as having no items.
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

// Journal::log does not use this table: it encodes only the suggestions and puts the other fields
// in columns of their own.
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
