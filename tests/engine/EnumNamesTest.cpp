#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <string>
#include <type_traits>
#include <vector>

#include "NimbretCore/embedding/ModelDownloadStatus.h"
#include "NimbretCore/engine/EngineMethod.h"
#include "NimbretCore/indexing/IndexProgress.h"
#include "NimbretCore/passages/Question.h"
#include "NimbretCore/recall/RecallRequest.h"
#include "NimbretCore/records/ContextSnapshot.h"
#include "NimbretCore/records/ItemKind.h"
#include "NimbretCore/store/JournalEntry.h"
#include "NimbretCore/store/Outcome.h"
#include "platform/foundation/EnumNames.h"
#include "platform/json/Json.h"

namespace nimbret {
namespace {

template <class Enum>
concept Coded = requires(const json::Json& value) {
    json::Coder<Enum>::decode(value);
};

// Texts near `name` that name nothing: another case, a space before or after, a letter short.
std::vector<std::string> misspellings(std::string_view name) {
    std::string capital(name), upper(name);
    capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return {capital, upper, " " + std::string(name), std::string(name) + " ", std::string(name.substr(1))};
}

// `names` are the enum's names as files and calls carry them, in declaration order. Each is the raw value of
// the value in its place, `parse` (where the enum has a parser) reads it back, and JSON (where the enum has
// a coder) writes and reads it; any other text is nothing to `parse` and a decoding error naming `type`.
template <class Enum, std::size_t N, class Parse>
void expectNames(const EnumNames<Enum, N>& table, const std::array<std::string_view, N>& names, Parse parse,
                 std::string_view type = {}) {
    const auto values = table.values();
    std::vector<std::string> unknown{""};
    for (std::size_t i = 0; i < N; ++i) {
        SCOPED_TRACE(names[i]);
        EXPECT_EQ(static_cast<std::size_t>(values[i]), i) << "the table is in declaration order";
        EXPECT_EQ(rawValue(values[i]), names[i]);
        if constexpr (!std::is_null_pointer_v<Parse>) {
            EXPECT_EQ(parse(names[i]), values[i]);
        }
        if constexpr (Coded<Enum>) {
            EXPECT_EQ(json::Coder<Enum>::encode(values[i]), json::Json(names[i]));
            EXPECT_EQ(json::Coder<Enum>::decode(json::Json(names[i])), values[i]);
        }
        for (auto& text : misspellings(names[i])) unknown.push_back(std::move(text));
    }
    for (const std::string& text : unknown) {
        SCOPED_TRACE('"' + text + '"');
        if constexpr (!std::is_null_pointer_v<Parse>) {
            EXPECT_EQ(parse(text), std::nullopt);
        }
        if constexpr (Coded<Enum>) {
            try {
                json::Coder<Enum>::decode(json::Json(text));
                ADD_FAILURE() << "decoded";
            } catch (const json::DecodingError& error) {
                EXPECT_EQ(error.reason(),
                          "Cannot initialize " + std::string(type) + " from invalid value " + text);
            }
        }
    }
}

TEST(EnumNames, EveryEnumRoundTripsThroughItsNamesAndNoOtherText) {
    expectNames(itemSourceNames, {"file", "notes", "messages"}, itemSource, "ItemSource");
    expectNames(itemKindNames, {"document", "pdf", "image", "note", "message"}, itemKind, "ItemKind");
    expectNames(outcomeNames,
                {"opened", "previewed", "dragged", "revealed", "copied", "copiedLine", "dismissed", "muted",
                 "blocked", "ignored"},
                outcome, "Outcome");
    expectNames(journalModeNames, {"pull", "ambient", "shadow"}, journalMode, "Mode");
    expectNames(triggerNames, {"pull", "ambient"}, trigger, "Trigger");
    expectNames(contextOriginNames, {"accessibility", "ocr", "text", "calendar"}, contextOrigin, "Origin");
    expectNames(questionKindNames, {"date", "phone", "address", "email", "money", "number"}, questionKind);
    expectNames(indexPhaseNames, {"idle", "scanning", "indexing", "paused"}, indexPhase, "Phase");
    expectNames(downloadPhaseNames, {"waiting", "downloading", "verifying", "ready", "failed"}, nullptr,
                "Phase");
    expectNames(engineMethodNames,
                {"status", "related", "search", "cancelSearch", "settings", "feedback", "log", "stats",
                 "touch", "rescan", "deleteIndex", "deleteJournal"},
                engineMethod);
}

}  // namespace
}  // namespace nimbret
