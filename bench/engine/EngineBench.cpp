// The engine's start-up and its first answer, over a stored index of 100,000 text units of dimension 768
// (10,000 note items of 10 units each, random unit vectors and sentences of a small vocabulary), with the
// hashing embedder of that dimension:
// - start-up: the engine's construction, which opens both databases, checks the model and loads every
//   stored vector, against the bare open of the index store and load of its vectors into a vector index
//   (the work construction cannot avoid), best of three each;
// - the first "related" reply after start(), while the start-up scan runs, against the median of the next
//   ten replies to the same request.
//
//     build/bin/engine_bench [units]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NimbretCore/Engine.h"
#include "NimbretCore/recall/RecallRequest.h"
#include "platform/json/Json.h"
#include "platform/log/Log.h"
#include "support/HashingEmbedder.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace nimbret;
namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;
using Steady = std::chrono::steady_clock;

constexpr int kDimension = 768;
constexpr int kUnitsPerItem = 10;
constexpr int kWarmReplies = 10;

const std::vector<std::string>& vocabulary() {
    static const std::vector<std::string> words = {
        "budget",   "review",    "meeting", "project", "notes",  "design",    "report",   "summary",
        "draft",    "agenda",    "travel",  "office",  "lease",  "contract",  "client",   "schedule",
        "invoice",  "quarter",   "plan",    "release", "team",   "market",    "research", "garden",
        "recipe",   "holiday",   "harbour", "bridge",  "ribbon", "committee", "minutes",  "launch",
        "supplier", "warehouse", "audit",   "payroll"};
    return words;
}

// Stores `units` text units in note items of kUnitsPerItem each, and the hashing model's identifier, so the
// engine keeps them.
void writeIndex(const fs::path& data, int units) {
    IndexStore store(URL::fileURL((data / "index.sqlite").string()));
    store.setMeta("model_id", HashingEmbedder(kDimension).modelID());
    std::mt19937 random(11);
    std::normal_distribution<float> normal;
    const auto& words = vocabulary();
    for (int first = 0, itemNumber = 0; first < units; first += kUnitsPerItem, ++itemNumber) {
        Item item;
        item.source = ItemSource::notes;
        item.kind = ItemKind::note;
        item.path = "notes:bench-" + std::to_string(itemNumber);
        item.title = words[random() % words.size()] + " " + words[random() % words.size()];
        item.created = Date::fromUnixSeconds(1.6e9);
        item.modified = Date::fromUnixSeconds(1.6e9 + itemNumber);
        const std::int64_t id = store.record(item, "bench").id;
        std::vector<IndexStore::UnitVector> unitVectors;
        for (int u = 0; u < kUnitsPerItem && first + u < units; ++u) {
            std::string text;
            for (int w = 0; w < 40; ++w) text += (w ? " " : "") + words[random() % words.size()];
            std::vector<float> vector(kDimension);
            for (auto& value : vector) value = normal(random);
            unitVectors.push_back(
                {Unit{0, id, UnitKind::text, Locator::chunk(u), text}, l2Normalized(vector)});
        }
        store.replaceUnits(id, item.title, unitVectors, std::nullopt);
    }
}

template <class Work>
double bestOf(int runs, Work work) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        const auto start = Steady::now();
        work();
        best = std::min(best, Seconds(Steady::now() - start).count());
    }
    return best;
}

std::vector<std::uint8_t> relatedPayload() {
    RecallRequest request;
    request.context = ContextSnapshot::text(
        "Minutes of the harbour bridge committee: the launch plan, the supplier contract and the audit of "
        "the "
        "warehouse budget for the next quarter.",
        "Committee minutes", "Editor");
    request.limit = 8;
    const std::string text = json::encodeText(request);
    return {text.begin(), text.end()};
}

}  // namespace

int main(int argc, char** argv) {
    const int units = argc > 1 ? std::max(kUnitsPerItem, std::atoi(argv[1])) : 100'000;
    log::setSink(std::make_shared<log::MemorySink>());  // the engine's log lines are not what is measured

    testsupport::TemporaryFolder folder;
    const fs::path data = folder / "data";
    const fs::path home = folder / "home";
    fs::create_directories(home);
    auto writeStart = Steady::now();
    writeIndex(data, units);
    std::printf("stored index: %d units of dimension %d in %d note items, written in %.1f s\n", units,
                kDimension, units / kUnitsPerItem, Seconds(Steady::now() - writeStart).count());

    const double bare = bestOf(3, [&] {
        IndexStore store(URL::fileURL((data / "index.sqlite").string()));
        VectorIndex vectors(kDimension);
        store.loadVectors(vectors);
        if (vectors.count() != static_cast<std::size_t>(units)) std::abort();
    });
    SourceSettings settings;
    settings.homeOverride = home.string();
    auto embedder = std::make_shared<HashingEmbedder>(kDimension);
    const URL dataURL = URL::fileURL(data.string(), true);
    const double construction = bestOf(3, [&] {
        auto engine = std::make_shared<Engine>(dataURL, embedder, settings);
        if (engine->vectors()->count() != static_cast<std::size_t>(units)) std::abort();
    });
    const double megabytes = static_cast<double>(units) * kDimension * 2 / 1e6;
    std::printf(
        "start-up (construction with the vector load): %.3f s, best of 3\n"
        "  bare store open and vector load: %.3f s (%.0f MB of half-precision vectors, %.0f MB/s)\n"
        "  construction / bare load: %.2f\n",
        construction, bare, megabytes, megabytes / bare, construction / bare);

    auto engine = std::make_shared<Engine>(dataURL, embedder, settings);
    const auto payload = relatedPayload();
    engine->start();
    auto start = Steady::now();
    auto reply = engine->handle(EngineMethod::related, payload);
    const double first = Seconds(Steady::now() - start).count() * 1000;
    const auto suggestions = json::parse(std::string(reply.begin(), reply.end()))["suggestions"].size();
    std::vector<double> warm;
    for (int i = 0; i < kWarmReplies; ++i) {
        start = Steady::now();
        engine->handle(EngineMethod::related, payload);
        warm.push_back(Seconds(Steady::now() - start).count() * 1000);
    }
    std::sort(warm.begin(), warm.end());
    const double median = warm[warm.size() / 2];
    std::printf(
        "first \"related\" reply after start: %.1f ms (%zu suggestions)\n"
        "  median of the next %d replies: %.1f ms; first / median: %.2f\n",
        first, suggestions, kWarmReplies, median, first / median);
    engine->shutdown();
    return 0;
}
