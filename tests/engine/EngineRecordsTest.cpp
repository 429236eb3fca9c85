#include <gtest/gtest.h>

#include <unordered_set>

#include "NimbretCore/engine/EngineMethod.h"
#include "NimbretCore/engine/FeedbackEvent.h"

namespace nimbret {
namespace {

TEST(EngineMethod, NamesAreExactlyTheCaseNames) {
    const std::vector<std::string_view> names{"status",   "related",  "search",      "cancelSearch",
                                              "settings", "feedback", "log",         "stats",
                                              "touch",    "rescan",   "deleteIndex", "deleteJournal"};
    ASSERT_EQ(names.size(), allEngineMethods.size());
    std::unordered_set<EngineMethod> distinct;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(rawValue(allEngineMethods[i]), names[i]);
        EXPECT_EQ(engineMethod(names[i]), allEngineMethods[i]);
        distinct.insert(allEngineMethods[i]);
    }
    EXPECT_EQ(distinct.size(), names.size());
    EXPECT_EQ(engineMethod("deleteJournal"), EngineMethod::deleteJournal);
    for (std::string_view unknown : {"DeleteJournal", "STATUS", " status", "status ", "", "status\n"}) {
        EXPECT_EQ(engineMethod(unknown), std::nullopt) << unknown;
    }
    EXPECT_EQ(std::hash<EngineMethod>{}(EngineMethod::stats), std::hash<std::string_view>{}("stats"));
}

TEST(FeedbackEvent, DecodesOnlyWithEveryKeyAndAKnownOutcome) {
    auto event = json::decodeText<FeedbackEvent>(
        R"({"entryID": 9007199254740993, "itemID": -4, "position": 2, "outcome": "copiedLine", "extra": 1})");
    EXPECT_EQ(event.entryID, 9007199254740993);
    EXPECT_EQ(event.itemID, -4);
    EXPECT_EQ(event.position, 2);
    EXPECT_EQ(event.outcome, Outcome::copiedLine);
    EXPECT_EQ(json::encodeText(event),
              R"({"entryID":9007199254740993,"itemID":-4,"position":2,"outcome":"copiedLine"})");

    for (const char* text : {
             R"({"entryID": 1, "itemID": 2, "outcome": "opened"})",                     // no position
             R"({"entryID": 1, "itemID": 2, "position": 0, "outcome": "CopiedLine"})",  // letter case
             R"({"entryID": 1, "itemID": 2, "position": 0, "outcome": null})",
             R"({"entryID": 1, "itemID": 2, "position": 0.5, "outcome": "opened"})",
             R"({"entryID": 9223372036854775808, "itemID": 2, "position": 0, "outcome": "opened"})",
             R"({"entryID": "1", "itemID": 2, "position": 0, "outcome": "opened"})",
             R"([1, 2, 0, "opened"])",
         }) {
        EXPECT_THROW(json::decodeText<FeedbackEvent>(text), json::DecodingError) << text;
    }
}

}  // namespace
}  // namespace nimbret
