/*
 * Checks how a command line becomes an Invocation, without starting a service. Words go through
 * parseCommandLine together with a fixed set of surroundings, and the tests compare the service,
 * method, payload bytes and wait that come out, or the sentence of the CommandLineError thrown
 * instead. Some payloads are compared as exact JSON text and others are decoded back into their
 * record, so both the wire form and the meaning are held. The last test covers splitLine, which
 * turns one line of a session into the words that the parser takes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "NimbretCore/engine/FeedbackEvent.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "NimbretCore/recall/RecallRequest.h"
#include "NimbretCore/recall/SearchRequest.h"
#include "NimbretCore/store/JournalEntry.h"
#include "tools/nimbretctl/CommandLine.h"

namespace nimbret::ctl {
namespace {

using Words = std::vector<std::string>;

const Surroundings here{"/work/current", "/home/ann", Date::sinceReferenceDate(800'000'000)};

// Parses the words and copies the payload bytes into a string, so that a failed comparison prints
// readable JSON. A refused command line throws out of here and fails the calling test.
std::string payload(const Words& words) {
    const auto request = parseCommandLine(words, here).request;
    return {request.payload.begin(), request.payload.end()};
}

// The payloads are compared as text, so key order and missing optional keys count too: a search
// without a session has no "token" key, and settings without --home have no "homeOverride" key.
TEST(CommandLineTest, EachEngineCommandSendsItsMethodWithThePayloadItsRecordDecodes) {
    struct Case {
        Words words;
        std::string method;
        std::string payload;
    };
    // Several rows hold a rule beyond the plain mapping. A lower-case UUID is sent in upper case.
    // The revision 18446744073709551615 is 2^64 - 1, so it must pass through an unsigned 64-bit
    // value. Paths are normalized as text: "/srv/./shared/" becomes "/srv/shared" and
    // "~/Documents/../old" becomes "/home/ann/old". The kinds given as image, pdf come out as pdf,
    // image, so their order isn't that of the command line. "stats" without a number sends 7.
    const std::vector<Case> cases{
        {{"status"}, "status", ""},
        {{"search", "tax", "return", "2024"}, "search", R"({"text":"tax return 2024","limit":10})"},
        {{"search", "--limit=3", "tax return 2024", "--session", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0",
          "--revision", "18446744073709551615"},
         "search",
         R"({"text":"tax return 2024","limit":3,"token":{"session":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","revision":18446744073709551615}})"},
        {{"search", "--", "--not-an-option"}, "search", R"({"text":"--not-an-option","limit":10})"},
        {{"cancelSearch", "--session", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "--revision", "0"},
         "cancelSearch",
         R"({"session":"0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0","revision":0})"},
        {{"settings"},
         "settings",
         R"({"includes":[],"excludes":[],"excludedKinds":[],"notes":true,"messages":true})"},
        {{"settings", "--home", "~/Documents/", "--include", "notes", "--include", "/srv/./shared/",
          "--exclude", "~/Documents/../old", "--exclude-kind", "image", "--exclude-kind", "pdf", "--notes",
          "off", "--messages=off"},
         "settings",
         R"({"includes":["/work/current/notes","/srv/shared"],"excludes":["/home/ann/old"],"excludedKinds":["pdf","image"],"notes":false,"messages":false,"homeOverride":"/home/ann/Documents"})"},
        {{"feedback", "--entry", "12", "--item", "34", "--position", "2", "--outcome", "copiedLine"},
         "feedback",
         R"({"entryID":12,"itemID":34,"position":2,"outcome":"copiedLine"})"},
        {{"stats"}, "stats", "7"},
        {{"stats", "30"}, "stats", "30"},
        {{"touch", "report.pdf"}, "touch", R"("/work/current/report.pdf")"},
        {{"touch", "~"}, "touch", R"("/home/ann")"},
        {{"rescan"}, "rescan", ""},
        {{"deleteIndex"}, "deleteIndex", ""},
        {{"deleteJournal"}, "deleteJournal", ""},
    };
    // The first word labels a failure, which requires that no case here has an empty word list.
    for (const auto& [words, method, expected] : cases) {
        const auto invocation = parseCommandLine(words, here);
        EXPECT_EQ(invocation.kind, Invocation::Kind::request) << words[0];
        EXPECT_EQ(invocation.request.service, Service::engine) << words[0];
        EXPECT_EQ(invocation.request.method, method);
        EXPECT_EQ(payload(words), expected) << words[0];
    }
}

// The payload is decoded back into a RecallRequest, so this test is about the values and not about
// key order. Repeated options collect in the order given, and the loose words at the end are
// joined with single spaces into the selection.
TEST(CommandLineTest, RelatedBuildsTheSnapshotOfItsOptionsCapturedNow) {
    const auto request = json::decodeText<RecallRequest>(payload({"related",
                                                                  "--app",
                                                                  "Editor",
                                                                  "--bundle",
                                                                  "org.example.editor",
                                                                  "--title",
                                                                  "Plan",
                                                                  "--document",
                                                                  "plan.txt",
                                                                  "--url",
                                                                  "https://example.org/plan",
                                                                  "--focused",
                                                                  "Lunch?",
                                                                  "--visible",
                                                                  "All of it",
                                                                  "--recipient",
                                                                  "Ann",
                                                                  "--recipient",
                                                                  "Bob",
                                                                  "--origin",
                                                                  "ocr",
                                                                  "--ambient",
                                                                  "--limit",
                                                                  "5",
                                                                  "--exclude",
                                                                  "3",
                                                                  "--exclude",
                                                                  "9",
                                                                  "the",
                                                                  "selected",
                                                                  "words"}));
    EXPECT_EQ(request.context.appName, "Editor");
    EXPECT_EQ(request.context.bundleID, "org.example.editor");
    EXPECT_EQ(request.context.windowTitle, "Plan");
    // A relative document path is resolved against the working folder, as the paths of "touch" and
    // "settings" are.
    EXPECT_EQ(request.context.documentPath, "/work/current/plan.txt");
    EXPECT_EQ(request.context.url, "https://example.org/plan");
    EXPECT_EQ(request.context.selection, "the selected words");
    EXPECT_EQ(request.context.focusedText, "Lunch?");
    EXPECT_EQ(request.context.visibleText, "All of it");
    EXPECT_EQ(request.context.recipients, (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_EQ(request.context.origin, ContextSnapshot::Origin::ocr);
    // The capture time is the one handed in with the surroundings, not a fresh reading of the
    // clock. The equality also needs the date to survive encoding and decoding unchanged.
    EXPECT_EQ(request.context.capturedAt, here.now);
    EXPECT_EQ(request.trigger, Trigger::ambient);
    EXPECT_EQ(request.limit, 5);
    EXPECT_EQ(request.exclude, (std::vector<std::int64_t>{3, 9}));

    // With no options the defaults must show: a pull with limit 10 and origin text. The document
    // path and the URL have to be absent, which differs from being present and empty.
    const auto plain = json::decodeText<RecallRequest>(payload({"related"}));
    EXPECT_EQ(plain.trigger, Trigger::pull);
    EXPECT_EQ(plain.limit, 10);
    EXPECT_EQ(plain.context.origin, ContextSnapshot::Origin::text);
    EXPECT_FALSE(plain.context.documentPath);
    EXPECT_FALSE(plain.context.url);
}

// The entry given on the command line is decoded and encoded again before it is sent, so its
// spelling there doesn't reach the engine.
TEST(CommandLineTest, LogSendsTheJournalEntryAsItsRecordWritesIt) {
    JournalEntry entry;
    entry.bundleID = "org.example.editor";
    entry.fingerprint = "f00d";
    // The numbers 0.5 and 0.25 are exact in binary, so the text comparison at the end doesn't hang
    // on rounding.
    entry.suggestions = {JournalEntry::Shown(1, 2, ItemKind::pdf, 0.5, 0.25, Features{})};
    // The same entry with its keys in another order and an unknown key: the record's own text is sent.
    json::Json shuffled = json::Json::object();
    const json::Json written = json::encode(entry);
    // Walks the encoded entry from its last key to its first and inserts each value again, which
    // gives the same entry built up in the opposite order.
    for (auto it = written.rbegin(); it != written.rend(); ++it) shuffled[it.key()] = it.value();
    shuffled["note"] = "ignored";
    // The expected text is the record's own encoding. The extra "note" key must be gone from it
    // and the keys must be back in the record's order.
    EXPECT_EQ(payload({"log", json::dump(shuffled)}), json::encodeText(entry));
}

// The short words of the command line map to the full method names of the download service. The
// wait must be Wait::download here, not the Wait::indexing that engine commands get.
TEST(CommandLineTest, ModelCommandsCallTheDownloadServiceAndWaitWhenAsked) {
    struct Case {
        Words words;
        std::string method;
        Wait wait;
    };
    // The temporary vector lives until the loop ends, because a range-based for keeps the range it
    // walks alive. The references bound to its cases therefore stay valid in the body.
    for (const auto& [words, method, wait] : std::vector<Case>{
             {{"model", "status"}, "statusWithReply:", Wait::none},
             {{"--wait", "model", "install"}, "startWithReply:", Wait::download},
             {{"model", "retry", "--wait"}, "retryWithReply:", Wait::download},
         }) {
        // Comparing the whole Request also pins the empty payload, which separate checks of method
        // and wait would miss.
        const auto request = parseCommandLine(words, here).request;
        EXPECT_EQ(request, (Request{Service::downloader, method, {}, wait}));
    }
}

// --pretty and --wait belong to no single command, so they may come before it, after it or between
// its own options.
TEST(CommandLineTest, GlobalOptionsStandAnywhereAndWaitOnlyForWhatStartsWork) {
    // Here both stand between the command and --notes. They must neither be taken for settings
    // options nor disturb the pair "--notes on".
    const auto invocation = parseCommandLine({"settings", "--pretty", "--wait", "--notes", "on"}, here);
    EXPECT_TRUE(invocation.pretty);
    EXPECT_EQ(invocation.request.wait, Wait::indexing);
    // These commands take the wait without any option of their own. "settings" was covered above,
    // and the refusal for commands such as "search" is among the error cases below.
    for (const char* command : {"status", "rescan", "deleteIndex"})
        EXPECT_EQ(parseCommandLine({command, "--wait"}, here).request.wait, Wait::indexing) << command;
    EXPECT_EQ(parseCommandLine({"status"}, here).request.wait, Wait::none);
    // The whole Invocation is compared, so a session must carry an empty Request beside its kind
    // and the pretty flag.
    EXPECT_EQ(parseCommandLine({"--pretty", "session"}, here),
              (Invocation{Invocation::Kind::session, {}, true}));
    EXPECT_EQ(parseCommandLine({"help"}, here).kind, Invocation::Kind::help);
}

// Each refusal is compared with its full sentence, since that sentence is what the user gets to
// see. Changing a message in the parser means changing it here as well.
TEST(CommandLineTest, RefusesWhatNoCommandCanTakeWithASentenceNamingIt) {
    struct Case {
        Words words;
        std::string error;
    };
    // Command names, item kinds and outcomes are matched by case, so "Status", "Image" and
    // "Opened" are refused. 9223372036854775808 is 2^63, one more than a signed 64-bit number
    // holds, and must be refused like "ten" instead of wrapping to a negative limit. For a
    // revision, "-1" must not wrap to the largest unsigned value. A service's method name such as
    // "statusWithReply:" is no command.
    const std::vector<Case> cases{
        {{}, "No command given."},
        {{"--pretty"}, "No command given."},
        {{"Status"}, "Unknown command \"Status\"."},
        {{"statusWithReply:"}, "Unknown command \"statusWithReply:\"."},
        {{"status", "now"}, "status takes no argument \"now\"."},
        {{"status", "--verbose"}, "status: unknown option --verbose."},
        {{"search"}, "search needs the text to search for."},
        {{"search", "tax", "--limit"}, "search: --limit needs a value."},
        {{"search", "tax", "--limit", "ten"}, "search: --limit needs a whole number, not \"ten\"."},
        {{"search", "tax", "--limit", "9223372036854775808"},
         "search: --limit needs a whole number, not \"9223372036854775808\"."},
        {{"search", "tax", "--limit", "1", "--limit", "2"}, "search: --limit is given twice."},
        {{"search", "tax", "--session", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0"},
         "search: --session and --revision go together."},
        {{"search", "tax", "--session", "s", "--revision", "1"},
         "search: --session needs a UUID, not \"s\"."},
        {{"search", "tax", "--session", "0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0", "--revision", "-1"},
         "search: --revision needs a whole number, not \"-1\"."},
        {{"cancelSearch"}, "cancelSearch: --session and --revision go together."},
        {{"settings", "--notes", "yes"}, "settings: --notes is on or off, not \"yes\"."},
        {{"settings", "--exclude-kind", "Image"}, "settings: unknown item kind \"Image\"."},
        {{"settings", "--home", ""}, "settings: a path can't be empty."},
        {{"related", "--origin", "screen"}, "related: unknown origin \"screen\"."},
        {{"related", "--ambient=yes"}, "related: --ambient takes no value."},
        {{"feedback", "--entry", "1", "--item", "2", "--position", "3"}, "feedback: --outcome is required."},
        {{"feedback", "--entry", "1", "--item", "2", "--position", "3", "--outcome", "Opened"},
         "feedback: unknown outcome \"Opened\"."},
        {{"stats", "a week"}, "stats: DAYS needs a whole number, not \"a week\"."},
        {{"stats", "1", "2"}, "stats takes at most one number of days."},
        {{"touch"}, "touch takes one path."},
        {{"log"}, "log takes one journal entry as JSON."},
        {{"model"}, "model takes one of status, install and retry."},
        {{"model", "cancel"}, "model takes one of status, install and retry."},
        {{"search", "tax", "--wait"},
         "--wait applies to status, settings, rescan, deleteIndex and the model commands."},
        {{"session", "--wait"}, "--wait applies to the commands of a session, not to the session."},
    };
    for (const auto& [words, error] : cases) {
        try {
            parseCommandLine(words, here);
            // Reached only when nothing was thrown. It records the failure without leaving the
            // loop, so the remaining cases still run. The first case has no words at all, hence
            // the check before words[0].
            ADD_FAILURE() << "accepted: " << (words.empty() ? "" : words[0]);
        } catch (const CommandLineError& thrown) {
            EXPECT_EQ(thrown.what(), error);
        }
    }
    // The JSON here is well formed but lacks fields that an entry needs, so the refusal must come
    // from decoding the record and not from parsing the text.
    try {
        parseCommandLine({"log", R"({"mode":"pull"})"}, here);
        ADD_FAILURE() << "accepted an incomplete journal entry";
    } catch (const CommandLineError& thrown) {
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix check. The details after the prefix are left open.
        EXPECT_EQ(std::string(thrown.what()).rfind("log: not a journal entry: ", 0), 0u) << thrown.what();
    }
}

// Splitting only divides and unquotes. "~" and "$HOME" come through as written, and a "~" is left
// for parseCommandLine to resolve.
TEST(CommandLineTest, SplitsSessionLinesAsAShellWouldWithoutExpanding) {
    struct Case {
        std::string line;
        Words words;
    };
    // Adjacent pieces join into one word, so "c"'d'e gives cde, and a pair of empty quotes still
    // counts as an empty word. Inside double quotes a backslash is dropped before a quote or
    // another backslash but stays before n. The last case ends in a real carriage return, since
    // its literal isn't raw, so a line that ended in CR LF leaves no stray character in its last
    // word.
    for (const auto& [line, words] : std::vector<Case>{
             {"", {}},
             {" \t ", {}},
             {"status", {"status"}},
             {"  search   tax  return ", {"search", "tax", "return"}},
             {R"(search "tax return 2024" --limit 3)", {"search", "tax return 2024", "--limit", "3"}},
             {R"(touch '/a b/$HOME "x"')", {"touch", R"(/a b/$HOME "x")"}},
             {R"(search "say \"hi\" \\ \n")", {"search", R"(say "hi" \ \n)"}},
             {R"(search a\ b "c"'d'e)", {"search", "a b", "cde"}},
             {R"(search "")", {"search", ""}},
             {"search ~/x\r", {"search", "~/x"}},
         }) {
        EXPECT_EQ(splitLine(line), words) << line;
    }
    // In order: an open double quote, an open single quote, a backslash with nothing after it, and
    // a double quote whose apparent end is escaped and so doesn't close it.
    for (const char* line : {R"(search "tax)", "search 'tax", R"(search tax\)", R"(search "tax\")"}) {
        EXPECT_THROW(splitLine(line), CommandLineError) << line;
    }
}

}  // namespace
}  // namespace nimbret::ctl
