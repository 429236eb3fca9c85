// The engine's handling of a decoded request, as the service hands it each call of its peers: any payload for
// any EngineMethod either gets a reply or fails with the error of what went wrong (the payload's decoding
// error, a cancellation, feedback on an unknown suggestion, the recall, database or encoder error),
// never another exception and never a crash. A payload that the method reads and that does not decode, and
// feedback on an unknown suggestion, leave the journal as it was. Every reply decodes as the method's record:
// a status, a recall response, a journal entry's id, statistics, or "{}".
//
// One engine serves the whole process: on the hashing embedder, over a data folder and a home folder made
// once in the temporary folder and indexed before the first input, with a fixed wall clock, stand-ins for
// inotify and the machine's conditions, and no chat or Notes database. The settings a call sets keep that
// home folder, so no call walks or watches anything beyond it. An input ends once the scans and indexing runs
// its calls started are over.
//
// The input is a sequence of up to four calls, each a method byte (modulo engineMethodCount), a payload
// length in two bytes (little-endian, cut to what is left) and the payload.

#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "NimbretCore/Engine.h"
#include "NimbretCore/indexing/SourceScans.h"
#include "NimbretCore/recall/RecallError.h"
#include "NimbretCore/recall/RecallRequest.h"
#include "NimbretCore/recall/RecallResponse.h"
#include "NimbretCore/recall/SearchRequest.h"
#include "NimbretCore/store/Journal.h"
#include "NimbretCore/store/JournalEntry.h"
#include "NimbretCore/store/JournalStats.h"
#include "fuzz/support/InputFile.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Clock.h"
#include "platform/database/DatabaseError.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "platform/system/SystemConditions.h"
#include "support/HashingEmbedder.h"
#include "support/ScriptedInotify.h"

namespace nimbret::fuzz {

namespace {

namespace fs = std::filesystem;

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t callsPerInput = 4;
constexpr int dimension = 64;

// The documents of the home folder: the texts whose passages once lost their places, and plain ones.
const std::array<std::pair<const char*, const char*>, 6> documents{{
    {"prepended.txt", "Hi!\u0600x. Ab cd!\u0600Ef gh. Ij kl."},
    {"arabic.txt",
     "\u0645\u0627 \u0627\u0644\u0633\u0639\u0631\u061F\u0600\u0661\u0660\u0660 "
     "\u062F\u064A\u0646\u0627\u0631. \u0634\u0643\u0631\u0627 \u062C\u0632\u064A\u0644\u0627."},
    {"marks.txt", " \u0301abc lunch menu\nabc\u0601 \n \u0301 menu of the week"},
    {"trip.md",
     "# Trip\n\nThe train to Lyon leaves at nine. Bring the tickets and the map.\n\nHotel: Rue "
     "Garibaldi 12, room 31."},
    {"wifi.txt", "House notes\nWi-Fi password: hunter22\nDoor code: 4821"},
    {"budget.txt", "Budget for the garden: seeds 40, tools 120, soil 65. Total 225 before the discount."},
}};

class DiscardingSink final : public log::Sink {
  public:
    void write(const log::Record&) override {}
};

// What the process keeps for every input: its folders, the stand-ins the engine reads, and the engine.
struct World {
    fs::path folder;
    fs::path home;
    ManualClock clock;
    FixedSystemConditions conditions;
    testsupport::ScriptedInotify inotify;
    std::shared_ptr<Engine> engine;
};

World& world() {
    static World* made = [] {
        log::setSink(std::make_shared<DiscardingSink>());
        auto* w = new World;
        w->folder = inputFolder() / "engine";
        w->home = w->folder / "home";
        fs::create_directories(w->home / "Documents");
        fs::create_directories(w->folder / "media");
        for (const auto& [name, text] : documents) std::ofstream(w->home / "Documents" / name) << text;
        std::ofstream(w->folder / "mountinfo") << "";

        EngineEnvironment environment;
        environment.clock = &w->clock;
        environment.now = [] { return Date::sinceReferenceDate(790000000); };
        environment.indexer.clock = &w->clock;
        environment.indexer.conditions = &w->conditions;
        environment.indexer.notesStore = URL::fileURL((w->folder / "notes" / "NoteStore.sqlite").string());
        environment.indexer.volumes = {{(w->folder / "media").string() + "/"}, w->folder / "mountinfo"};
        environment.watcher.clock = &w->clock;
        environment.watcher.inotify = &w->inotify;
        // Whatever the settings say, the file source is the home folder.
        const std::string home = w->home.string();
        Indexer::ItemWalk walk = [home](const FileScanner& scanner) {
            FileScanner homeScanner(scanner.settings(), home);
            return SourceScans::defaultFileWalk(homeScanner, std::nullopt, {}).items;
        };
        w->engine = std::make_shared<Engine>(
            URL::fileURL((w->folder / "data").string()), std::make_shared<HashingEmbedder>(dimension),
            SourceSettings{.messages = false, .homeOverride = home}, std::move(walk),
            URL::fileURL((w->folder / "chat.db").string()), std::move(environment));
        w->engine->refresh();
        w->engine->indexPending();
        return w;
    }();
    return *made;
}

std::string_view text(const Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

template <class T>
bool decodes(const Bytes& bytes) {
    try {
        json::decodeText<T>(text(bytes));
        return true;
    } catch (const json::DecodingError&) {
        return false;
    }
}

// Whether the method reads its payload and fails, before doing anything, when it does not decode.
bool decodesForMethod(EngineMethod method, const Bytes& payload) {
    switch (method) {
        case EngineMethod::related:
            return decodes<RecallRequest>(payload);
        case EngineMethod::search:
            return decodes<SearchRequest>(payload);
        case EngineMethod::cancelSearch:
            return decodes<SearchToken>(payload);
        case EngineMethod::settings:
            return decodes<SourceSettings>(payload);
        case EngineMethod::feedback:
            return decodes<FeedbackEvent>(payload);
        case EngineMethod::log:
            return decodes<JournalEntry>(payload);
        case EngineMethod::touch:
            return decodes<std::string>(payload);
        default:
            return true;
    }
}

// The settings of a "settings" call, kept on the home folder.
Bytes keptHome(const Bytes& payload, const std::string& home) {
    SourceSettings settings;
    try {
        settings = json::decodeText<SourceSettings>(text(payload));
    } catch (const json::DecodingError&) {
        return payload;
    }
    settings.homeOverride = home;
    const std::string encoded = json::encodeText(settings);
    return Bytes(encoded.begin(), encoded.end());
}

// What the journal holds, told apart by its rows' counts and highest ids.
std::array<std::int64_t, 4> journalRows(Journal& journal) {
    return journal.pool().read([](db::Connection& db) {
        const auto row = db.fetchOne(
            "SELECT (SELECT COUNT(*) FROM entry) AS e, (SELECT COALESCE(MAX(id), 0) FROM entry) AS ei, "
            "(SELECT COUNT(*) FROM outcome) AS o, (SELECT COALESCE(MAX(id), 0) FROM outcome) AS oi");
        return std::array<std::int64_t, 4>{row->get<std::int64_t>("e"), row->get<std::int64_t>("ei"),
                                           row->get<std::int64_t>("o"), row->get<std::int64_t>("oi")};
    });
}

void checkReply(EngineMethod method, const Bytes& reply) {
    const std::string_view replyText = text(reply);
    switch (method) {
        case EngineMethod::status:
            json::decodeText<EngineStatus>(replyText);
            break;
        case EngineMethod::related:
        case EngineMethod::search:
            json::decodeText<RecallResponse>(replyText);
            break;
        case EngineMethod::log:
            NIMBRET_PROMISE(json::decodeText<std::int64_t>(replyText) > 0);
            break;
        case EngineMethod::stats:
            json::decodeText<JournalStats>(replyText);
            break;
        default:
            NIMBRET_PROMISE(replyText == "{}");
    }
}

void call(World& w, EngineMethod method, Bytes payload) {
    if (method == EngineMethod::settings) payload = keptHome(payload, w.home.string());
    const bool decodable = decodesForMethod(method, payload);
    const auto journalBefore = journalRows(*w.engine->journal());
    try {
        const Bytes reply = w.engine->handle(method, payload);
        NIMBRET_PROMISE(decodable);
        try {
            checkReply(method, reply);
        } catch (const json::DecodingError& error) {
            std::fprintf(stderr, "the reply of %s does not decode: %s\n",
                         std::string(rawValue(method)).c_str(), error.what());
            std::abort();
        }
        return;
    } catch (const json::DecodingError& error) {
        NIMBRET_PROMISE(!decodable && *error.what() != '\0');
        NIMBRET_PROMISE(journalRows(*w.engine->journal()) == journalBefore);
        return;
    } catch (const CancellationError&) {
    } catch (const UnknownSuggestionError& error) {
        // Feedback on suggestions no logged entry showed records nothing.
        NIMBRET_PROMISE(method == EngineMethod::feedback && *error.what() != '\0');
        NIMBRET_PROMISE(journalRows(*w.engine->journal()) == journalBefore);
    } catch (const RecallError& error) {
        NIMBRET_PROMISE(*error.what() != '\0');
    } catch (const db::DatabaseError& error) {
        NIMBRET_PROMISE(*error.what() != '\0');
    } catch (const json::EncodingError& error) {
        NIMBRET_PROMISE(*error.what() != '\0');
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s failed with an unexpected error: %s\n",
                     std::string(rawValue(method)).c_str(), error.what());
        std::abort();
    }
    // Only a payload that decodes gets past the decoding to fail otherwise.
    NIMBRET_PROMISE(decodable);
}

// Waits until the scans and indexing runs that calls left running in the background are over, so that each
// input starts from a quiet engine and what an input allocated is freed by its end; gives up after 5 s.
void settle(World& w) {
    const Engine& engine = *w.engine;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!engine.state().isScanning() && !engine.state().indexing() &&
            engine.indexer()->progress().phase == IndexProgress::Phase::idle &&
            engine.store()->counts().waiting == 0)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void addCall(std::string& input, EngineMethod method, std::string_view payload) {
    std::size_t index = 0;
    while (allEngineMethods[index] != method) ++index;
    input += static_cast<char>(index);
    input += static_cast<char>(payload.size() & 0xFF);
    input += static_cast<char>(payload.size() >> 8);
    input += payload;
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    const auto add = [&](const std::string& name,
                         std::initializer_list<std::pair<EngineMethod, std::string>> calls) {
        std::string input;
        for (const auto& [method, payload] : calls) addCall(input, method, payload);
        seeds.add(name, input);
    };
    RecallRequest related;
    related.context.appName = "Notes";
    related.context.bundleID = "org.example.notes";
    related.context.selection = "Ab cd!\u0600Ef gh";
    related.context.focusedText = "\u0645\u0627 \u0627\u0644\u0633\u0639\u0631\u061F\u0600\u0661\u0660\u0660";
    related.limit = 5;
    add("related", {{EngineMethod::related, json::encodeText(related)}, {EngineMethod::status, ""}});
    add("search", {{EngineMethod::search, json::encodeText(SearchRequest{.text = "Ij kl Ab cd", .limit = 4})},
                   {EngineMethod::search,
                    json::encodeText(SearchRequest{.text = "\u0600\u0661\u0660\u0660", .limit = 8})}});
    const SearchToken token{UUID::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F").value(), 2};
    add("search-token", {{EngineMethod::search, json::encodeText(SearchRequest{
                                                    .text = "train tickets", .limit = 3, .token = token})},
                         {EngineMethod::cancelSearch, json::encodeText(token)}});
    JournalEntry entry;
    entry.bundleID = "org.example.notes";
    entry.fingerprint = "f1";
    entry.suggestions = {JournalEntry::Shown(1, 1, ItemKind::document, 0.5, 0.7, Features{})};
    add("journal", {{EngineMethod::log, json::encodeText(entry)},
                    {EngineMethod::feedback, json::encodeText(FeedbackEvent{1, 1, 0, Outcome::opened})},
                    {EngineMethod::stats, "30"},
                    {EngineMethod::deleteJournal, ""}});
    add("undecodable", {{EngineMethod::log, "{\"mode\":"},
                        {EngineMethod::feedback, "[]"},
                        {EngineMethod::stats, "seven"},
                        {EngineMethod::touch, "17"}});
    add("settings", {{EngineMethod::settings, json::encodeText(SourceSettings{
                                                  .excludedKinds = {ItemKind::image}, .messages = false})},
                     {EngineMethod::rescan, ""},
                     {EngineMethod::touch, "\"/nowhere/file.txt\""}});
    add("delete-index", {{EngineMethod::deleteIndex, ""}, {EngineMethod::status, ""}});
}

}  // namespace nimbret::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    fuzz::World& w = fuzz::world();
    std::size_t at = 0;
    for (std::size_t calls = 0; calls < fuzz::callsPerInput && at + 3 <= size; ++calls) {
        const EngineMethod method = allEngineMethods[data[at] % allEngineMethods.size()];
        const std::size_t length = std::min<std::size_t>(data[at + 1] | (data[at + 2] << 8), size - at - 3);
        at += 3;
        fuzz::call(w, method, fuzz::Bytes(data + at, data + at + length));
        at += length;
    }
    fuzz::settle(w);
    return 0;
}
