// The JSON forms of the data model (what the store, the journal, the settings, the model catalogue and the
// engine's requests keep or receive as JSON): a text that is not a record fails with json::DecodingError
// alone, and what decodes encodes to a text that decodes to the same record and encodes to the same text.

#include <concepts>

#include "NimbretCore/client/AmbientMode.h"
#include "NimbretCore/client/SurfacePolicy.h"
#include "NimbretCore/embedding/ModelDescriptor.h"
#include "NimbretCore/embedding/ModelDownloadStatus.h"
#include "NimbretCore/engine/EngineStatus.h"
#include "NimbretCore/engine/FeedbackEvent.h"
#include "NimbretCore/indexing/FileScanIssue.h"
#include "NimbretCore/indexing/IndexProgress.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "NimbretCore/recall/RankingSettings.h"
#include "NimbretCore/recall/RecallRequest.h"
#include "NimbretCore/recall/RecallResponse.h"
#include "NimbretCore/recall/SearchRequest.h"
#include "NimbretCore/recall/SearchToken.h"
#include "NimbretCore/records/ContextSnapshot.h"
#include "NimbretCore/records/Features.h"
#include "NimbretCore/records/Item.h"
#include "NimbretCore/records/Locator.h"
#include "NimbretCore/records/MatchedLine.h"
#include "NimbretCore/records/MessageReference.h"
#include "NimbretCore/records/PassageEvidence.h"
#include "NimbretCore/records/SearchTrace.h"
#include "NimbretCore/records/Unit.h"
#include "NimbretCore/store/IndexCounts.h"
#include "NimbretCore/store/JournalEntry.h"
#include "NimbretCore/store/JournalStats.h"
#include "NimbretCore/store/Outcome.h"
#include "NimbretCore/store/SourceStatus.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/json/Json.h"
#include "support/NestedJson.h"
#include "tests/store/StoreTestSupport.h"

namespace nimbret::fuzz {

namespace {

// Parses one input as JSON and tries the result as each type in a compile-time list, checking that
// whatever decodes survives a round trip through text. The list is an empty template whose
// parameters alone matter: an object of it is passed so that the types can be deduced and unfolded
// into one check per type. The types share nothing but the parsed document, which is read through
// a const reference, so their order has no effect. A separate function writes the starting inputs,
// mostly by encoding filled-in records, so that mutation begins from texts of the right shape. A
// type is exercised only once it is named in the list; a seed alone does not add it.
template <class... Records>
struct RecordTypes {};

using DataModel =
    RecordTypes<Item, ItemSource, ItemKind, UnitKind, Unit, Locator, MessageReference, Outcome, SourceStatus,
                IndexCounts, JournalEntry, JournalEntry::Mode, JournalEntry::Shown,
                std::vector<JournalEntry::Shown>, JournalStats, Features, SearchTimings, SourceSettings,
                FileScanIssue, IndexProgress, IndexProgress::Phase, ModelDescriptor, ModelDownloadStatus,
                ModelDownloadStatus::Phase, ContextSnapshot, ContextSnapshot::Origin, PassageEvidence,
                PassageEvidence::Source, MatchedLine, MatchedLine::Segment, FeedbackEvent, EngineStatus,
                Trigger, RecallRequest, Suggestion, RecallResponse, Query::Summary, RankingSettings,
                SurfacePolicy::Settings, AmbientMode, SearchToken, SearchRequest>;

// Refusal and failure are kept apart by what the try block covers. A DecodingError from the first
// decode ends the check quietly, since most documents do not fit most types. Another exception
// from that decode, or a DecodingError from the second one, is left to escape and so counts as a
// finding.
template <class Record>
void checkRecord(const json::Json& document) {
    // The optional lets the record outlive the try block without asking that Record be
    // default-constructible.
    std::optional<Record> record;
    try {
        record.emplace(json::decode<Record>(document));
    } catch (const json::DecodingError&) {
        return;
    }
    // The comparison starts from the encoder's own text, not from the input, because an input may
    // spell the same record with other spacing or member order.
    const std::string text = json::encodeText(*record);
    const Record again = json::decodeText<Record>(text);
    // A type without operator== is still held to the text comparison below, so giving a type
    // equality makes its check stricter with no change here.
    if constexpr (std::equality_comparable<Record>) NIMBRET_PROMISE(again == *record);
    NIMBRET_PROMISE(json::encodeText(again) == text);
}

// The fold over the comma runs the checks from left to right. A type that refuses the document
// returns only from its own checkRecord, so the next type is still tried: a bare JSON string can
// be refused as one type and accepted as another.
template <class... Records>
void checkEveryRecord(const json::Json& document, RecordTypes<Records...>) {
    (checkRecord<Records>(document), ...);
}

}  // namespace

// Several objects built here are reused further down: counts goes into the engine status, context
// into the recall request, the message reference into the evidence and token into the search
// request. Changing one of them therefore changes more than one seed.
void writeSeeds(const Seeds& seeds) {
    Item message = testsupport::messageItem(42, "/photo");
    message.message->conversationURL = URL::parse("sms:+15550100");
    message.message->attachmentPath = "~/Library/Messages/Attachments/photo.heic";
    // The quarter second is exact in binary, so the fraction exercises sub-second times without
    // adding a rounding of its own.
    message.lastUsed = Date::fromUnixSeconds(1'700'000'000.25);
    seeds.add("item", json::encodeText(testsupport::fileItem("/home/me/Documents/plan.pdf", ItemKind::pdf)));
    seeds.add("message-item", json::encodeText(message));
    seeds.add("unit", json::encodeText(Unit{7, 42, UnitKind::text, Locator::page(3), "page three"}));
    JournalEntry entry;
    entry.mode = JournalEntry::Mode::ambient;
    entry.bundleID = "org.example.editor";
    entry.fingerprint = "f00d";
    entry.dwellSeconds = 2.5;
    entry.suggestions = {JournalEntry::Shown(1, 2, ItemKind::image, 0.75, 0.5, Features{0.9, 1.5, true}),
                         JournalEntry::Shown(3, 4, ItemKind::note, 0.25, 0.125, Features{})};
    entry.debugContext = "context";
    seeds.add("journal-entry", json::encodeText(entry));
    // The list is also seeded alone because the vector of Shown is a type of its own in DataModel,
    // decoded from a top-level value.
    seeds.add("shown-list", json::encodeText(entry.suggestions));
    JournalStats stats;
    stats.days = 7;
    stats.pulls = 3;
    // One third has no finite binary or decimal form, so its text must carry enough digits to read
    // back as the same double.
    stats.pullPrecisionAt1 = 1.0 / 3.0;
    seeds.add("journal-stats", json::encodeText(stats));
    IndexCounts counts;
    counts.items = 5;
    counts.indexed = {{ItemKind::document, 3}, {ItemKind::message, 1}};
    seeds.add("index-counts", json::encodeText(counts));
    seeds.add("source-status",
              json::encodeText(SourceStatus{ItemSource::notes, 4, 1, 0, Date::fromUnixSeconds(9)}));
    SourceSettings settings;
    settings.includes = {"~/Documents"};
    settings.excludes = {"~/Documents/old"};
    settings.excludedKinds = {ItemKind::image};
    settings.homeOverride = "/home/other";
    seeds.add("source-settings", json::encodeText(settings));
    seeds.add("scan-issue", json::encodeText(FileScanIssue("/home/me/private", true)));
    seeds.add("model-descriptor",
              json::encodeText(ModelDescriptor{"embedding-model",
                                               *URL::parse("https://models.example/m/"),
                                               {{"model.safetensors", 1234, std::string(64, 'a')}}}));
    seeds.add("download-status", json::encodeText(ModelDownloadStatus(ModelDownloadStatus::Phase::failed, 10,
                                                                      20, "The download failed.")));
    // The seventh number is the sum of the first six: 1 + 2 + 3 + 4 + 5 + 6 = 21.
    seeds.add("timings", json::encodeText(SearchTimings{1, 2, 3, 4, 5, 6, 21}));
    seeds.add("outcome", json::encodeText(Outcome::copiedLine));
    seeds.add("feedback", json::encodeText(FeedbackEvent{12, 34, 2, Outcome::dismissed}));
    EngineStatus status;
    status.ready = true;
    status.counts = counts;
    status.progress = {IndexProgress::Phase::paused, 4, 2, 5, "The Mac is hot"};
    status.error = "Indexing stopped: The disk is full.";
    status.sources = {{ItemSource::file, 3, 1, 0, Date::fromUnixSeconds(9)}};
    status.watchedFolders = {"/home/me"};
    status.fileScanIssues = {FileScanIssue("/home/me/private", true)};
    status.lastScanCompletedAt = Date::fromUnixSeconds(1'700'000'000.5);
    seeds.add("engine-status", json::encodeText(status));
    // Only the first two members are given here and the rest keep their defaults, while the engine
    // status above fills in five.
    seeds.add("progress", json::encodeText(IndexProgress{IndexProgress::Phase::scanning, 500}));
    ContextSnapshot context = ContextSnapshot::text("Lunch on Friday?", "Plan \u2014 Notes", "Notes");
    context.documentPath = "/home/me/plan.txt";
    context.recipients = {"Ann <ann@example.org>"};
    seeds.add("context-snapshot", json::encodeText(context));
    seeds.add("evidence",
              json::encodeText(PassageEvidence{"first line\nsecond line",
                                               {{1, 2, std::nullopt, Date::fromUnixSeconds(10), 0, 10},
                                                {3, 4, message.message, Date::fromUnixSeconds(20.5), 2, 11}},
                                               0.75}));
    seeds.add("surface-settings", json::encodeText(SurfacePolicy::Settings{}));
    seeds.add("ambient-mode", json::encodeText(AmbientMode::shadow));
    seeds.add("matched-line",
              json::encodeText(MatchedLine{
                  {{"Network: ", false}, {"HomeNet", true}, {"\n", false}, {"Password: x", false}}, true}));
    seeds.add("recall-request", json::encodeText(RecallRequest{context, Trigger::ambient, 5, {3, 9}}));
    RecallResponse response;
    Item suggested = testsupport::fileItem("/home/me/Documents/plan.pdf", ItemKind::pdf);
    // The id matches the 3 given as the second number of the Unit below.
    suggested.id = 3;
    response.suggestions = {Suggestion{
        suggested, Unit{7, 3, UnitKind::text, Locator::page(2), "page two"},
        "Mentions Ann \u00b7 from March 2025 \u00b7 page 2", "page two", 0.5, 0.25, Features{0.9, 1.5, true},
        std::nullopt, PassageEvidence{"page", {{3, 7, std::nullopt, Date(), 0, 4}}, 0.5}, true}};
    response.query = Query::Summary{{"Ann"}, {"plan"}, 16};
    response.milliseconds = 12.5;
    response.timings = SearchTimings{1, 2, 3, 4, 5, 6, 21};
    seeds.add("recall-response", json::encodeText(response));
    seeds.add("ranking-settings", json::encodeText(RankingSettings{}));
    // The number is 2^64 - 1, the largest 64-bit unsigned value. A double holds whole numbers
    // exactly only up to 2^53, so a path through floating point would change it.
    const SearchToken token{*UUID::parse("0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"), 18446744073709551615u};
    seeds.add("search-token", json::encodeText(token));
    seeds.add("search-request", json::encodeText(SearchRequest{"tax return 2024", 20, token}));
    // These last two texts are built directly instead of being encoded from a record. They stand
    // on either side of the parser's depth limit: one nested to json::maximumDepth, the other
    // 100000 deep.
    seeds.add("nested-to-the-limit", testsupport::nestedArrays(json::maximumDepth, "includes"));
    seeds.add("nested-too-deep", testsupport::nestedArrays(100000, "includes"));
}

}  // namespace nimbret::fuzz

// libFuzzer calls this once per input. The bytes have no terminating zero, so the length has to
// travel with the pointer.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    json::Json document;
    try {
        document = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const json::DecodingError&) {
        // Text that is not JSON is an ordinary outcome, and zero leaves libFuzzer free to keep the
        // input in its corpus if it reached new code.
        return 0;
    }
    fuzz::checkEveryRecord(document, fuzz::DataModel{});
    return 0;
}
