#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/records/Features.h"
#include "NimbretCore/records/ItemKind.h"
#include "platform/foundation/EnumNames.h"
#include "platform/json/Json.h"

namespace nimbret {

struct Suggestion;

// One suggestion list the app showed, as the journal stores it.
struct JournalEntry {
    // "pull" and "ambient" are the triggers of a related request; "shadow" lists are judged only through the
    // pulls made for the same context soon after.
    enum class Mode { pull, ambient, shadow };

    // One shown suggestion.
    struct Shown {
        std::int64_t itemID = 0;
        std::int64_t unitID = 0;
        ItemKind kind = ItemKind::document;  // the item's kind
        double score = 0;
        double confidence = 0;
        Features features;

        Shown() = default;
        Shown(std::int64_t itemID, std::int64_t unitID, ItemKind kind, double score, double confidence,
              Features features);
        // The item's id and kind, the unit's id, and the suggestion's score, confidence and features.
        explicit Shown(const Suggestion& suggestion);

        bool operator==(const Shown&) const = default;
    };

    Mode mode = Mode::pull;
    std::string bundleID;     // of the application the context came from
    std::string fingerprint;  // the context fingerprint the app supplied; only compared for equality
    double dwellSeconds = 0;
    std::vector<Shown> suggestions;  // in shown order: the first was at position 0
    std::optional<std::string> debugContext;

    bool operator==(const JournalEntry&) const = default;
};

inline constexpr EnumNames<JournalEntry::Mode, 3> journalModeNames{{
    {JournalEntry::Mode::pull, "pull"},
    {JournalEntry::Mode::ambient, "ambient"},
    {JournalEntry::Mode::shadow, "shadow"},
}};

std::string_view rawValue(JournalEntry::Mode mode);
// The mode whose raw value is `rawValue`; nothing for any other text.
std::optional<JournalEntry::Mode> journalMode(std::string_view rawValue);

namespace json {
template <>
struct Coder<JournalEntry::Mode> {
    static Json encode(JournalEntry::Mode value) { return std::string(rawValue(value)); }
    static JournalEntry::Mode decode(const Json& value);
};
// All six keys written and required.
template <>
struct Coder<JournalEntry::Shown> {
    static Json encode(const JournalEntry::Shown& value);
    static JournalEntry::Shown decode(const Json& value);
};
// Every key required but "debugContext", which is written only when present.
template <>
struct Coder<JournalEntry> {
    static Json encode(const JournalEntry& value);
    static JournalEntry decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
