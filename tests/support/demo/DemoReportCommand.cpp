// nimbret-demo-report: prints the demonstration's results readably from the engine's JSON replies.
//
//   nimbret-demo-report status <status reply file> <indexing seconds>
//       the items indexed by kind, the units, and how long the scan and indexing took
//   nimbret-demo-report numbers <status reply file> <indexing seconds> <reply file>...
//       one line: the items indexed, the indexing time, and the time each "search" (its trace's total) or
//       "related" reply took
//   nimbret-demo-report answer <heading> <expected path ending or ""> <home folder> <reply file> [term...]
//       the first five suggestions of a "search" or "related" reply (paths within the home folder relative to
//       it) with their reasons, snippets and evidence
//       (the quotation the app would show, the terms emphasised), and the search's timings; exits with 3 when
//       an expected path ending is given and the first suggestion's path does not end with it.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "NimbretCore/client/SuggestionEvidence.h"
#include "NimbretCore/engine/EngineStatus.h"
#include "NimbretCore/recall/RecallResponse.h"
#include "platform/files/FileSystem.h"

namespace {

using namespace nimbret;

// A reply of the engine, read whole.
std::string readFile(const std::filesystem::path& file) {
    return nimbret::files::system().readFile(file, std::size_t{64} << 20);
}

// `text` on one line (white space runs made one space), cut to about `limit` bytes at a character boundary.
std::string oneLine(const std::string& text, std::size_t limit) {
    std::string out;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r';
        if (space && (out.empty() || out.back() == ' ')) continue;
        out += space ? ' ' : c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    if (out.size() <= limit) return out;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    return out.substr(0, cut) + "…";
}

std::string fixed(double value, int digits) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", digits, value);
    return buffer;
}

int status(const std::string& file, const std::string& seconds) {
    const auto reply = json::decodeText<EngineStatus>(readFile(file));
    std::string kinds;
    for (const auto& [kind, count] : reply.counts.indexed)
        kinds += (kinds.empty() ? "" : ", ") + std::to_string(count) + " " + std::string(rawValue(kind));
    std::printf("Indexed %lld items (%s) into %lld units in %s s; %lld unreadable, %lld waiting.\n",
                static_cast<long long>(reply.counts.indexedTotal()), kinds.empty() ? "none" : kinds.c_str(),
                static_cast<long long>(reply.counts.units), seconds.c_str(),
                static_cast<long long>(reply.counts.unreadable),
                static_cast<long long>(reply.counts.waiting));
    std::printf("Model: %s\n", reply.modelID.c_str());
    if (reply.error) std::printf("Engine error: %s\n", reply.error->c_str());
    return 0;
}

int numbers(const std::string& statusFile, const std::string& seconds,
            const std::vector<std::string>& files) {
    const auto reply = json::decodeText<EngineStatus>(readFile(statusFile));
    std::string searches, related;
    for (const auto& file : files) {
        const auto response = json::decodeText<RecallResponse>(readFile(file));
        if (response.timings) {
            searches +=
                (searches.empty() ? "" : ", ") + fixed(response.timings->totalMilliseconds, 1) + " ms";
        } else {
            related += (related.empty() ? "" : ", ") + fixed(response.milliseconds, 1) + " ms";
        }
    }
    std::printf("%lld items indexed in %s s; typed searches %s (from their traces); related %s\n",
                static_cast<long long>(reply.counts.indexedTotal()), seconds.c_str(),
                searches.empty() ? "none" : searches.c_str(), related.empty() ? "none" : related.c_str());
    return 0;
}

int answer(const std::string& heading, const std::string& expected, const std::string& home,
           const std::string& file, const std::vector<std::string>& terms) {
    const auto response = json::decodeText<RecallResponse>(readFile(file));
    std::printf("%s\n", heading.c_str());
    if (response.timings) {
        const auto& t = *response.timings;
        std::printf(
            "  %s ms in all: preparation %s, embedding %s (queue %s), vector search %s, full text %s, "
            "ranking %s\n",
            fixed(t.totalMilliseconds, 1).c_str(), fixed(t.preparationMilliseconds, 1).c_str(),
            fixed(t.embeddingMilliseconds, 1).c_str(), fixed(t.embeddingQueueMilliseconds, 1).c_str(),
            fixed(t.vectorMilliseconds, 1).c_str(), fixed(t.fullTextMilliseconds, 1).c_str(),
            fixed(t.rankingMilliseconds, 1).c_str());
    } else {
        std::printf("  %s ms\n", fixed(response.milliseconds, 1).c_str());
    }
    if (response.suggestions.empty()) std::printf("  No suggestions.\n");
    const auto style =
        response.timings ? SuggestionEvidence::Style::search : SuggestionEvidence::Style::related;
    for (std::size_t i = 0; i < response.suggestions.size() && i < 5; ++i) {
        const Suggestion& suggestion = response.suggestions[i];
        std::string path = suggestion.item.path;
        if (!home.empty() && path.rfind(home + "/", 0) == 0) path = path.substr(home.size() + 1);
        std::printf("  %zu. %s  (%s, score %s, confidence %s)\n     %s\n", i + 1,
                    suggestion.item.title.c_str(), std::string(rawValue(suggestion.item.kind)).c_str(),
                    fixed(suggestion.score, 3).c_str(), fixed(suggestion.confidence, 2).c_str(),
                    path.c_str());
        std::printf("     reason    %s\n", suggestion.reason.c_str());
        std::printf("     snippet   %s\n", oneLine(suggestion.snippet, 110).c_str());
        const SuggestionEvidence evidence(suggestion, terms, style);
        std::string quoted;
        for (const auto& segment : evidence.segments)
            quoted += segment.emphasized ? "*" + segment.text + "*" : segment.text;
        if (!quoted.empty()) {
            std::printf("     evidence  %s%s%s\n", evidence.isQuotation ? "“" : "",
                        oneLine(quoted, 110).c_str(), evidence.isQuotation ? "”" : "");
        }
        if (!evidence.metadata.empty()) std::printf("               %s\n", evidence.metadata.c_str());
    }
    if (expected.empty()) return 0;
    const bool found = !response.suggestions.empty() &&
                       response.suggestions.front().item.path.size() >= expected.size() &&
                       response.suggestions.front().item.path.ends_with(expected);
    std::printf("  check: %s %s first\n", found ? "found" : "did NOT find", expected.c_str());
    return found ? 0 : 3;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> words(argv + 1, argv + argc);
    try {
        if (words.size() == 3 && words[0] == "status") return status(words[1], words[2]);
        if (words.size() >= 3 && words[0] == "numbers")
            return numbers(words[1], words[2], {words.begin() + 3, words.end()});
        if (words.size() >= 5 && words[0] == "answer") {
            return answer(words[1], words[2], words[3], words[4], {words.begin() + 5, words.end()});
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "nimbret-demo-report: %s\n", error.what());
        return 1;
    }
    std::fprintf(
        stderr,
        "usage: nimbret-demo-report status <file> <seconds>\n"
        "       nimbret-demo-report answer <heading> <expected path ending> <home> <file> [term...]\n");
    return 2;
}
