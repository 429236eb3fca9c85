/*
 * These tests pin the exact texts that engine records take on the wire: method names, and the JSON
 * of feedback events, of the engine status and of a source's status. Each record is encoded or
 * decoded directly, with no engine running, and compared either with a literal text or with its
 * own round trip. The default status text serves two tests, first as the expected encoding of an
 * empty status and then as the base from which broken variants are cut.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "NimbretCore/engine/EngineMethod.h"
#include "NimbretCore/engine/EngineStatus.h"
#include "NimbretCore/engine/FeedbackEvent.h"

namespace nimbret {
namespace {

TEST(EngineMethod, NamesAreExactlyTheCaseNames) {
    const std::vector<std::string_view> names{"status",   "related",  "search",      "cancelSearch",
                                              "settings", "feedback", "log",         "stats",
                                              "touch",    "rescan",   "deleteIndex", "deleteJournal"};
    // The loop indexes allEngineMethods by position in names, so a difference in length has to
    // stop the test here rather than read past the end of the shorter list.
    ASSERT_EQ(names.size(), allEngineMethods.size());
    std::unordered_set<EngineMethod> distinct;
    for (std::size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(rawValue(allEngineMethods[i]), names[i]);
        EXPECT_EQ(engineMethod(names[i]), allEngineMethods[i]);
        distinct.insert(allEngineMethods[i]);
    }
    EXPECT_EQ(distinct.size(), names.size());
    EXPECT_EQ(engineMethod("deleteJournal"), EngineMethod::deleteJournal);
    // Parsing matches the whole text exactly: letter case counts, and surrounding blanks or a
    // trailing newline are not trimmed away.
    for (std::string_view unknown : {"DeleteJournal", "STATUS", " status", "status ", "", "status\n"}) {
        EXPECT_EQ(engineMethod(unknown), std::nullopt) << unknown;
    }
    EXPECT_EQ(std::hash<EngineMethod>{}(EngineMethod::stats), std::hash<std::string_view>{}("stats"));
}

TEST(FeedbackEvent, DecodesOnlyWithEveryKeyAndAKnownOutcome) {
    // The entry ID is 2^53 + 1, which a double would round to 9007199254740992, so this also
    // proves that integers do not pass through floating point. The unknown key "extra" is ignored
    // and is gone after encoding.
    auto event = json::decodeText<FeedbackEvent>(
        R"({"entryID": 9007199254740993, "itemID": -4, "position": 2, "outcome": "copiedLine", "extra": 1})");
    EXPECT_EQ(event.entryID, 9007199254740993);
    EXPECT_EQ(event.itemID, -4);
    EXPECT_EQ(event.position, 2);
    EXPECT_EQ(event.outcome, Outcome::copiedLine);
    EXPECT_EQ(json::encodeText(event),
              R"({"entryID":9007199254740993,"itemID":-4,"position":2,"outcome":"copiedLine"})");

    // Nothing is coerced: a fraction is not cut to an integer, a quoted number is not read as one,
    // and values listed in an array are not matched by position. 9223372036854775808 is 2^63, one
    // more than a signed 64-bit integer holds, and must fail instead of wrapping.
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

// The reply of an engine that does not exist yet.
constexpr const char* defaultStatus =
    R"({"ready":false,"counts":{"items":0,"waiting":0,"unreadable":0,"units":0,"indexed":[]},)"
    R"("progress":{"phase":"idle","scanned":0,"done":0,"total":0},"notesReadable":false,)"
    R"("messagesReadable":false,"protectedFoldersReadable":false,"modelID":"","sources":[],)"
    R"("watchedFolders":[],"unreadableFolders":[],"fileScanIssues":[],"isScanning":false})";

// The comparison is by text, so the order of the keys is part of what is pinned. An unset error or
// last scan date leaves its key out instead of writing null.
TEST(EngineStatus, DefaultsEncodeWithoutTheOptionalKeysAndDecodeBack) {
    EXPECT_EQ(json::encodeText(EngineStatus{}), defaultStatus);
    EXPECT_EQ(json::decodeText<EngineStatus>(defaultStatus), EngineStatus{});

    EngineStatus loadFailed;
    loadFailed.error = "The on-device model is still downloading.";
    const auto text = json::encodeText(loadFailed);
    EXPECT_NE(text.find(R"("modelID":"","error":"The on-device model is still downloading.","sources":[])"),
              std::string::npos)
        << text;
    EXPECT_EQ(json::decodeText<EngineStatus>(text), loadFailed);
}

// The fields set here get values other than their defaults, because a field the coder forgot would
// come back as its default and go unnoticed if that was also the value sent.
TEST(EngineStatus, EveryFieldRoundTrips) {
    EngineStatus status;
    status.ready = true;
    status.counts.items = 7;
    status.counts.indexed = {{ItemKind::pdf, 3}};
    status.progress = {IndexProgress::Phase::paused, 4, 2, 5, "Low Power Mode is on"};
    status.notesReadable = status.messagesReadable = status.protectedFoldersReadable = true;
    status.modelID = "embedding-model";
    status.sources = {{ItemSource::file, 3, 1, 0, Date::sinceReferenceDate(100.5)},
                      {ItemSource::notes, 0, 0, 0, std::nullopt}};
    status.watchedFolders = {"/home/me", "/data/shared"};
    status.unreadableFolders = {"/data/locked"};
    status.fileScanIssues = {FileScanIssue("/home/me/private", true)};
    status.isScanning = true;
    status.lastScanCompletedAt = Date::sinceReferenceDate(812'345'678.25);
    EXPECT_EQ(json::decodeText<EngineStatus>(json::encodeText(status)), status);
    // Guards the equality that the round trip relies on: one differing flag inside one scan issue
    // must be enough to make two statuses unequal.
    EngineStatus other = status;
    other.fileScanIssues[0] = FileScanIssue("/home/me/private", false);
    EXPECT_NE(other, status);
}

TEST(EngineStatus, DecodingRequiresEveryKeyButTheOptionalOnes) {
    const json::Json whole = json::parse(defaultStatus);
    // The default text holds no optional key, so each key found in it is a required one, and a
    // required field added to that text is covered here without further work.
    for (const auto& [key, value] : whole.items()) {
        json::Json without = whole;
        without.erase(key);
        EXPECT_THROW(json::decode<EngineStatus>(without), json::DecodingError) << key;
    }
    // For the optional keys null means the same as absent, and an unknown key does no harm.
    json::Json withNulls = whole;
    withNulls["error"] = nullptr;
    withNulls["lastScanCompletedAt"] = nullptr;
    withNulls["unknown"] = 1;
    EXPECT_EQ(json::decode<EngineStatus>(withNulls), EngineStatus{});

    for (const char* change : {R"({"sources":[{"source":"photos","indexed":0,"waiting":0,"unreadable":0}]})",
                               R"({"progress":{"phase":"Idle","scanned":0,"done":0,"total":0}})",
                               R"({"counts":{"items":0,"waiting":0,"unreadable":0,"units":0}})",
                               R"({"fileScanIssues":[{"path":"/x"}]})", R"({"isScanning":0})",
                               R"({"watchedFolders":"/home/me"})", R"({"lastScanCompletedAt":"now"})"}) {
        json::Json broken = whole;
        // The update replaces a top-level value whole and does not merge into it. That is why the
        // counts given without "indexed" really lack that key.
        broken.update(json::parse(change));
        EXPECT_THROW(json::decode<EngineStatus>(broken), json::DecodingError) << change;
    }
}

TEST(SourceStatus, LeavesOutAnAbsentCheckAndIsIdentifiedByItsSource) {
    const SourceStatus never{ItemSource::messages, 1, 2, 3, std::nullopt};
    EXPECT_EQ(json::encodeText(never), R"({"source":"messages","indexed":1,"waiting":2,"unreadable":3})");
    const SourceStatus checked{ItemSource::messages, 1, 2, 3, Date::sinceReferenceDate(5)};
    // The check date takes part in equality but not in the identity, so a source keeps its ID when
    // it is checked again.
    EXPECT_NE(never, checked);
    EXPECT_EQ(never.id(), checked.id());
    EXPECT_EQ(json::decodeText<SourceStatus>(json::encodeText(checked)), checked);
}

}  // namespace
}  // namespace nimbret
