// nimbretctl's command line, as a session line read from standard input: the line splits into words or fails
// with CommandLineError, the words parse into an invocation or fail with CommandLineError, and every engine
// request it makes carries a payload that the engine's decoder for that method accepts.

#include <cstdint>
#include <string>
#include <string_view>

#include "NimbretCore/engine/EngineMethod.h"
#include "NimbretCore/engine/FeedbackEvent.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "NimbretCore/recall/RecallRequest.h"
#include "NimbretCore/recall/SearchRequest.h"
#include "NimbretCore/recall/SearchToken.h"
#include "NimbretCore/store/JournalEntry.h"
#include "fuzz/support/Promise.h"
#include "fuzz/support/Seeds.h"
#include "platform/json/Json.h"
#include "tools/nimbretctl/CommandLine.h"

namespace nimbret::fuzz {

namespace {

// Whether `payload` decodes as what `method` reads.
bool decodes(EngineMethod method, std::string_view payload) {
    // Decoding serves only as a test: the decoded values are dropped, and a DecodingError means
    // no. Any other exception passes through to the caller.
    try {
        switch (method) {
            case EngineMethod::related:
                json::decodeText<RecallRequest>(payload);
                break;
            case EngineMethod::search:
                json::decodeText<SearchRequest>(payload);
                break;
            case EngineMethod::cancelSearch:
                json::decodeText<SearchToken>(payload);
                break;
            case EngineMethod::settings:
                json::decodeText<SourceSettings>(payload);
                break;
            case EngineMethod::feedback:
                json::decodeText<FeedbackEvent>(payload);
                break;
            case EngineMethod::log:
                json::decodeText<JournalEntry>(payload);
                break;
            case EngineMethod::stats:
                // The payload here is a bare JSON number, not an object.
                json::decodeText<std::int64_t>(payload);
                break;
            case EngineMethod::touch:
                json::decodeText<std::string>(payload);
                break;
            default:
                // A method without a case above takes no payload, so any byte in it counts as a
                // mismatch.
                return payload.empty();
        }
    } catch (const json::DecodingError&) {
        return false;
    }
    // Reached through the break of a case whose decoding didn't throw.
    return true;
}

}  // namespace

void writeSeeds(const Seeds& seeds) {
    seeds.add(
        "search",
        R"(search "tax return 2024" --limit 3 --session 0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0 --revision 7)");
    // Mixes single quotes, a home-relative path, a flag without a value and trailing bare words.
    seeds.add(
        "related",
        R"(related --app Editor --document ~/plan.txt --recipient 'Ann B' --ambient --exclude 3 words)");
    // Covers a global option before the command, a space escaped with a backslash, and an option
    // joined to its value by an equals sign.
    seeds.add("settings",
              R"(--wait settings --home ~/Documents --include a\ b --exclude-kind image --notes=off)");
    seeds.add("feedback", "feedback --entry 1 --item 2 --position 0 --outcome copiedLine");
    // The single quotes keep the JSON, with its double quotes, together as one word.
    seeds.add("log",
              R"(log '{"mode":"pull","bundleID":"b","fingerprint":"f","dwellSeconds":1,"suggestions":[]}')");
    seeds.add("model", "--pretty model install --wait");
    seeds.add("stats", "stats 30");
}

}  // namespace nimbret::fuzz

// Takes each input as one command line, splits and parses it, and checks the resulting engine
// request against the decoder for its method.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace nimbret;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    // Fixed paths and a fixed date keep the result from depending on the machine or the clock, so
    // a failing input can be replayed.
    const ctl::Surroundings surroundings{"/work", "/home/ann", Date::sinceReferenceDate(1000)};
    try {
        // Splitting and parsing share one try block because both may refuse the line with
        // CommandLineError, which is an accepted outcome. Another exception type would leave this
        // function and end the run as a failure.
        const auto invocation = ctl::parseCommandLine(ctl::splitLine(line), surroundings);
        const auto& request = invocation.request;
        // Other kinds of invocation, and requests to another service, are only required to parse;
        // their payloads aren't checked.
        if (invocation.kind == ctl::Invocation::Kind::request && request.service == ctl::Service::engine) {
            const auto method = engineMethod(request.method);
            // Must come before the dereference below: a request whose method name the engine
            // doesn't know fails here.
            NIMBRET_PROMISE(method.has_value());
            NIMBRET_PROMISE(
                fuzz::decodes(*method, std::string_view(reinterpret_cast<const char*>(request.payload.data()),
                                                        request.payload.size())));
        }
    } catch (const ctl::CommandLineError&) {
    }
    // Refused and accepted lines both end here.
    return 0;
}
