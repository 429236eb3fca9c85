// The interactive path as a user meets it with the full-size network: typed searches and "related" requests
// over a store of about 10,000 documents of real English, each request embedding its query and, through
// the passage selector, up to 144 passages in batches of 8 with the network (a random checkpoint of about
// 240 M parameters, in bfloat16 and as the 4-bit quantised copy, with the real tokenizer).
//
//     build/bin/interactive_bench [--requests=N] [--formats=bf16,affine4] [--no-contention] [--no-indexing]
//                                 [--no-yield] [--cache=FOLDER]
//
// For each format it prints, over N different requests of each kind (20 by default):
// - cold (a fresh passage-selector cache) and warm (the same request again), p50 and p95 of the whole
//   request and of each stage of its search trace;
// - beside each cold figure its arithmetic bound: the multiply-adds of the forward passes the request ran
//   (from the token counts of its batches and the network's shapes) over the matrix-product peak in the
//   network's working type (bfloat16, or 32-bit floats where the processor has no fast bfloat16 products)
//   measured in the same run on the same threads, and the ratio of the two;
// - the cold figures again while as many CPU-bound busy processes as there are CPUs run at the same nice
//   level (started and stopped here), and their ratio to the idle ones;
// - the wait of a query for the network while an indexing run embeds documents, beside the time of one of
//   the run's slices (the bound of that wait);
// - how an indexing run started as the engine starts one (on the background threads) yields the machine:
//   the throughput of a CPU-bound program of as many counting processes as there are CPUs, at this
//   process's nice level, in turns of ten seconds alone and beside a run at full speed, with its loss
//   beside the target; the units a run embeds alone and beside the program; the CPU time of this process's
//   threads by nice value and policy meanwhile; and the first cold typed search idle and during a run
//   (where it takes minutes), with their ratio beside the target.
// The load average is printed with each part: other work on the machine shows in every figure.
//
// What is kept between runs, in FOLDER (default $XDG_CACHE_HOME/nimbret-bench/interactive or
// ~/.cache/nimbret-bench/interactive): the home folder of real text (RealCorpus), its index store, and the
// two checkpoints with the real tokenizer. The first run builds them, which takes several minutes. The
// stored unit vectors are the hashing embedder's at the network's dimension, not the network's: with the
// network on this kind of machine the 50,000 units would take hours (the indexing part prints the
// network's rate), and what a request costs does not depend on the stored vectors' values: the vector
// search reads all of them either way, every request still refines its 48 best suggestions, and their
// passages are cut from the same real texts.
//
// Needs the real tokenizer.json in the build tree (scripts/fetch-fixtures); without it the benchmark says
// so and ends. It runs itself with OMP_WAIT_POLICY=PASSIVE unless the variable is set.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include "BusyProcesses.h"
#include "EmbeddingGemma2/tensor/ComputeThreads.h"
#include "NimbretCore/EmbeddingScheduler.h"
#include "NimbretCore/Indexer.h"
#include "NimbretCore/embedding/EmbeddingGemmaPrompt.h"
#include "NimbretCore/recall/Recall.h"
#include "NimbretCore/recall/Search.h"
#include "NimbretCore/records/SearchTrace.h"
#include "RealCorpus.h"
#include "ThreadCensus.h"
#include "common/ArithmeticBound.h"
#include "embedder/GemmaEmbedder.h"
#include "platform/concurrency/ContinuousClock.h"
#include "platform/concurrency/Job.h"
#include "platform/concurrency/JobContext.h"
#include "platform/concurrency/ThreadBudget.h"
#include "platform/log/Log.h"
#include "platform/system/HeapMemory.h"
#include "support/HashingEmbedder.h"
#include "support/PassiveWaits.h"
#include "support/TemporaryFolder.h"
#include "support/TextCheckpoint.h"
#include "support/TokenizerFixture.h"

namespace {

using namespace nimbret;
namespace fs = std::filesystem;

constexpr std::size_t kItems = 10'000;
constexpr std::size_t kItemCharacters = 12'000;
constexpr int kDimension = 768;
constexpr int kLimit = 10;
// Written last into a finished library or checkpoint folder; a folder without its stamp is made again (a
// new stamp name makes every kept one again).
constexpr const char* kLibraryStamp = "library-6";
constexpr const char* kCheckpointStamp = "checkpoint-1";
constexpr double kWarmTargetMilliseconds = 150;
constexpr double kColdTargetRatio = 2.0;
constexpr double kContentionTargetRatio = 3.0;
constexpr double kYieldLossTarget = 15;  // percent of the program's throughput alone
constexpr double kYieldLatencyTargetRatio = 1.5;
// The cold typed searches of the yielding part, idle and during a run (where each takes minutes).
constexpr int kYieldRequests = 1;
// The windows of the yielding part: those of the program's throughput in turns alone and beside a run, and
// those of a run's progress, which go on until two of its slices have ended, but no longer than the longest.
constexpr int kLossTurns = 6;
constexpr auto kTurnWindow = std::chrono::seconds(10);
constexpr auto kRunWindow = std::chrono::seconds(15);
constexpr auto kLongestWindow = std::chrono::seconds(180);

// What a user types, about the documentation and manual pages of the corpus.
const std::vector<std::string> kTypedSearches = {
    "compress files with gzip",
    "copy files to a remote machine over ssh",
    "change the owner of a file",
    "show disk usage of a folder",
    "find files modified in the last day",
    "replace text in many files with sed",
    "schedule a job to run every night",
    "list open network connections",
    "configure the time zone",
    "mount a usb drive",
    "extract a tar archive",
    "regular expression syntax for grep",
    "set environment variables in the shell",
    "kill a process that does not respond",
    "generate an ssh key pair",
    "format a date in a script",
    "compare two text files line by line",
    "install a package from a local file",
    "read the system log of the last boot",
    "sort lines numerically in reverse order",
    "print a file with line numbers",
    "limit the memory a program may use",
    "check the signature of a download",
    "convert a text file to another encoding",
};
const std::string kWarmUpSearch = "where are the configuration files kept";

class QuietSink final : public log::Sink {
  public:
    void write(const log::Record&) override {}
};

struct Options {
    int requests = 20;
    std::vector<std::string> formats{"bf16", "affine4"};
    bool contention = true;
    bool indexing = true;
    bool yield = true;
    fs::path cache;
};

fs::path defaultCache() {
    const char* xdg = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    const fs::path base = xdg && *xdg == '/' ? fs::path(xdg) : fs::path(home ? home : "/tmp") / ".cache";
    return base / "nimbret-bench" / "interactive";
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    options.cache = defaultCache();
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        const auto value = [&](const char* name) -> std::optional<std::string> {
            const std::string prefix = std::string(name) + "=";
            if (argument.rfind(prefix, 0) != 0) return std::nullopt;
            return argument.substr(prefix.size());
        };
        if (auto n = value("--requests")) {
            options.requests = std::max(1, std::atoi(n->c_str()));
        } else if (auto list = value("--formats")) {
            options.formats.clear();
            for (std::size_t start = 0; start <= list->size();) {
                const std::size_t end = std::min(list->find(',', start), list->size());
                const std::string format = list->substr(start, end - start);
                if (format != "bf16" && format != "affine4") return std::nullopt;
                options.formats.push_back(format);
                start = end + 1;
            }
        } else if (auto folder = value("--cache")) {
            options.cache = *folder;
        } else if (argument == "--no-contention") {
            options.contention = false;
        } else if (argument == "--no-indexing") {
            options.indexing = false;
        } else if (argument == "--no-yield") {
            options.yield = false;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// The CPUs this process may run on, as the thread budget counts them.
int cpuCount() {
    return std::max(1, ThreadBudget::systemSource().allowedCPUs());
}

// The nice value of this process, which its main thread keeps.
int processNice() {
    return ::getpriority(PRIO_PROCESS, 0);
}

// The threads the network computes with.
int computeThreads() {
    ComputeThreads::apply();
    return at::get_num_threads();
}

double loadAverage() {
    double load = 0;
    if (std::FILE* file = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(file, "%lf", &load) != 1) load = 0;
        std::fclose(file);
    }
    return load;
}

double percentile(std::vector<double> values, double share) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1) + 0.5)];
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// ---- The store ----

struct Library {
    std::shared_ptr<IndexStore> store;
    std::shared_ptr<VectorIndex> vectors;
    fs::path home;
    std::vector<std::int64_t> items;
};

// The corpus and its index, made once into `folder`: the files scanned and indexed by the indexer with
// the hashing embedder at the network's dimension.
void buildLibrary(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    auto start = std::chrono::steady_clock::now();
    const bench::CorpusSummary corpus = bench::writeRealCorpus(folder / "home", kItems, kItemCharacters);
    std::printf("corpus: %zu files, %.1f MB of text, written in %.0f s\n", corpus.files,
                static_cast<double>(corpus.characters) / 1e6, secondsSince(start));
    start = std::chrono::steady_clock::now();
    auto store = std::make_shared<IndexStore>(URL::fileURL((folder / "index.sqlite").string()));
    auto vectors = std::make_shared<VectorIndex>(kDimension);
    auto embedder = std::make_shared<ScheduledEmbedder>(std::make_shared<HashingEmbedder>(kDimension),
                                                        std::make_shared<EmbeddingScheduler>());
    SourceSettings settings;
    settings.homeOverride = (folder / "home").string();
    settings.notes = false;
    settings.messages = false;
    auto indexer = std::make_shared<Indexer>(store, vectors, embedder, settings);
    indexer->setPoliteness(false);
    indexer->scanFiles();
    while (indexer->indexPending() > 0) {
    }
    std::printf("index: %lld items, %zu units, built in %.0f s\n",
                static_cast<long long>(store->counts().items), vectors->count(), secondsSince(start));
    std::ofstream(folder / kLibraryStamp) << "built\n";
}

Library openLibrary(const fs::path& folder) {
    if (!fs::exists(folder / kLibraryStamp)) buildLibrary(folder);
    Library library;
    library.home = folder / "home";
    library.store = std::make_shared<IndexStore>(URL::fileURL((folder / "index.sqlite").string()));
    library.vectors = std::make_shared<VectorIndex>(kDimension);
    library.store->loadVectors(*library.vectors);
    library.items = library.store->itemIDs(ItemSource::file);
    std::sort(library.items.begin(), library.items.end());
    return library;
}

// ---- The network ----

// The checkpoint of `format` with the real tokenizer, made once into `folder`.
void ensureCheckpoint(const fs::path& folder, const std::string& format, const fs::path& tokenizer) {
    if (fs::exists(folder / kCheckpointStamp)) return;
    fs::remove_all(folder);
    auto options = testsupport::TextCheckpointOptions().withDtype(at::kBFloat16);
    if (format == "affine4") options = options.withQuantize(4);
    testsupport::writeTextCheckpoint(folder, testsupport::benchTextConfiguration(), options);
    fs::copy_file(tokenizer / "tokenizer.json", folder / "tokenizer.json");
    std::ofstream(folder / kCheckpointStamp) << "written\n";
}

// One document slice the network embedded: when it ended, how long it took, how many units it embedded.
struct Slice {
    std::chrono::steady_clock::time_point end;
    double milliseconds = 0;
    std::size_t units = 0;
};

// Passes through to the network's embedder and keeps, for the request being measured, the prompted texts
// of every forward pass it was asked for, and every document slice it embedded.
class PassRecorder final : public Embedder {
  public:
    explicit PassRecorder(std::shared_ptr<const GemmaEmbedder> base) : base_(std::move(base)) {}

    std::string modelID() const override { return base_->modelID(); }
    int dimension() const override { return base_->dimension(); }
    bool supportsImages() const override { return false; }
    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override {
        std::vector<std::string> prompted;
        for (const auto& query : queries) prompted.push_back(EmbeddingGemmaPrompt::query(query));
        record(std::move(prompted));
        return base_->embedQueries(queries);
    }
    std::vector<std::vector<float>> embedDocuments(const std::vector<EmbeddingDocument>& d) const override {
        const auto start = std::chrono::steady_clock::now();
        auto vectors = base_->embedDocuments(d);
        const auto end = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        slices_.push_back({end, std::chrono::duration<double, std::milli>(end - start).count(), d.size()});
        return vectors;
    }
    std::vector<std::vector<float>> embedPassages(const std::vector<EmbeddingDocument>& d) const override {
        std::vector<std::string> prompted;
        for (const auto& document : d) prompted.push_back(EmbeddingGemmaPrompt::document(document));
        record(std::move(prompted));
        return base_->embedPassages(d);
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override {
        return base_->embedImages(images);
    }

    // The passes recorded since the last call, each as the token counts of its texts.
    std::vector<std::vector<std::int64_t>> takePasses() const {
        std::vector<std::vector<std::string>> passes;
        {
            std::lock_guard lock(mutex_);
            passes.swap(passes_);
        }
        std::vector<std::vector<std::int64_t>> tokens;
        for (const auto& texts : passes) {
            std::vector<std::int64_t> counts;
            for (const auto& ids : base_->tokenizeFormatted(texts))
                counts.push_back(static_cast<std::int64_t>(ids.size()));
            tokens.push_back(std::move(counts));
        }
        return tokens;
    }
    // The slices that ended at or after `start`, in the order they ended.
    std::vector<Slice> slicesSince(std::chrono::steady_clock::time_point start) const {
        std::lock_guard lock(mutex_);
        std::vector<Slice> slices;
        for (const Slice& slice : slices_)
            if (slice.end >= start) slices.push_back(slice);
        return slices;
    }

  private:
    void record(std::vector<std::string> texts) const {
        std::lock_guard lock(mutex_);
        passes_.push_back(std::move(texts));
    }

    std::shared_ptr<const GemmaEmbedder> base_;
    mutable std::mutex mutex_;
    mutable std::vector<std::vector<std::string>> passes_;  // guarded by mutex_
    mutable std::vector<Slice> slices_;                     // guarded by mutex_
};

// ---- The requests ----

// One measured request.
struct Sample {
    double milliseconds = 0;
    SearchTimings timings;
    std::size_t suggestions = 0;
    std::int64_t passes = 0;
    std::int64_t texts = 0;
    std::int64_t tokens = 0;
    double multiplyAdds = 0;
};

using Request = std::function<RecallResponse(const Recall&)>;

Sample measure(const Recall& recall, const PassRecorder& recorder, const Request& request) {
    recorder.takePasses();
    auto trace = std::make_shared<SearchTrace>();
    const auto start = std::chrono::steady_clock::now();
    RecallResponse response;
    {
        auto binding = SearchTrace::current.bind(trace);
        response = request(recall);
    }
    Sample sample;
    sample.milliseconds = secondsSince(start) * 1000;
    sample.timings = trace->timings();
    sample.suggestions = response.suggestions.size();
    const TextConfiguration config = testsupport::benchTextConfiguration();
    for (const auto& pass : recorder.takePasses()) {
        ++sample.passes;
        sample.texts += static_cast<std::int64_t>(pass.size());
        for (const std::int64_t n : pass) sample.tokens += n;
        sample.multiplyAdds += bench::passMultiplyAdds(config, pass);
    }
    return sample;
}

Request typedSearch(const std::string& text) {
    return [text](const Recall& recall) {
        return Search(recall).run(SearchRequest{text, kLimit, std::nullopt}, SourceSettings{}, Date::now());
    };
}

// The `n`-th "related" request: an editor showing part of a stored unit of a document, the paragraph
// being edited focused.
Request relatedRequest(const Library& library, int n) {
    std::mt19937 random(static_cast<unsigned>(1000 + n));
    std::string title, text;
    while (text.size() < 600) {
        const std::int64_t item = library.items[random() % library.items.size()];
        const auto units = library.store->units(item);
        if (units.empty()) continue;
        text = units[random() % units.size()].unit.text;
        if (const auto stored = library.store->items(std::vector<std::int64_t>{item}); stored.count(item))
            title = stored.at(item).title;
    }
    ContextSnapshot snapshot;
    snapshot.appName = "Text Editor";
    snapshot.bundleID = "org.example.editor";
    snapshot.windowTitle = title + " — Text Editor";
    // Cut at spaces, so that no character is split.
    const auto cut = [&](std::size_t from, std::size_t count) {
        const std::size_t start = from == 0 ? 0 : std::min(text.find(' ', from), text.size());
        std::size_t end = std::min(start + count, text.size());
        if (const std::size_t space = text.rfind(' ', end); end < text.size() && space != std::string::npos)
            end = std::max(start, space);
        return text.substr(start, end - start);
    };
    snapshot.visibleText = cut(0, 1200);
    snapshot.focusedText = cut(text.size() / 3, 300);
    RecallRequest request;
    request.context = std::move(snapshot);
    request.trigger = Trigger::pull;
    request.limit = kLimit;
    return [request](const Recall& recall) {
        RecallRequest asked = request;
        asked.context.capturedAt = Date::now();
        return recall.run(asked, Date::now());
    };
}

struct Kind {
    std::string name;
    std::vector<Request> requests;
};

struct Figures {
    std::vector<Sample> cold, warm, contended;
    double loadBefore = 0, loadAfter = 0, contendedLoad = 0;
};

// ---- Printing ----

void printStages(const char* title, const std::vector<Sample>& samples) {
    const auto row = [&](const char* name, const char* unit,
                         const std::function<double(const Sample&)>& field) {
        std::vector<double> values;
        for (const Sample& sample : samples) values.push_back(field(sample));
        std::printf("    %-20s p50 %9.1f %-3s p95 %9.1f %s\n", name, percentile(values, 0.5), unit,
                    percentile(values, 0.95), unit);
    };
    std::printf("  %s:\n", title);
    row("whole request", "ms", [](const Sample& s) { return s.milliseconds; });
    row("preparation", "ms", [](const Sample& s) { return s.timings.preparationMilliseconds; });
    row("model wait", "ms", [](const Sample& s) { return s.timings.embeddingQueueMilliseconds; });
    row("model", "ms", [](const Sample& s) { return s.timings.embeddingMilliseconds; });
    row("vector searches", "ms", [](const Sample& s) { return s.timings.vectorMilliseconds; });
    row("full-text search", "ms", [](const Sample& s) { return s.timings.fullTextMilliseconds; });
    row("ranking", "ms", [](const Sample& s) { return s.timings.rankingMilliseconds; });
    row("forward passes", "", [](const Sample& s) { return static_cast<double>(s.passes); });
    row("suggestions", "", [](const Sample& s) { return static_cast<double>(s.suggestions); });
}

// The texts and tokens the samples embedded, their arithmetic bound at `peakMultiplyAddsPerSecond`, and the
// samples' ratio to it.
void printBound(const std::vector<Sample>& samples, double peakMultiplyAddsPerSecond, const char* target) {
    std::vector<double> bounds, ratios, tokens, texts;
    for (const Sample& sample : samples) {
        const double bound = sample.multiplyAdds / peakMultiplyAddsPerSecond * 1000;
        bounds.push_back(bound);
        ratios.push_back(sample.milliseconds / bound);
        tokens.push_back(static_cast<double>(sample.tokens));
        texts.push_back(static_cast<double>(sample.texts));
    }
    std::printf(
        "    texts embedded       p50 %9.0f     p95 %9.0f     (tokens p50 %.0f, p95 %.0f)\n"
        "    arithmetic bound     p50 %9.1f ms  p95 %9.1f ms\n"
        "    whole / bound        p50 %9.2f     p95 %9.2f     %s\n",
        percentile(texts, 0.5), percentile(texts, 0.95), percentile(tokens, 0.5), percentile(tokens, 0.95),
        percentile(bounds, 0.5), percentile(bounds, 0.95), percentile(ratios, 0.5), percentile(ratios, 0.95),
        target);
}

void printKind(const std::string& format, const std::string& kind, const Figures& figures,
               double peakMultiplyAddsPerSecond) {
    std::printf("\n%s, %s: %zu requests, load %.1f before, %.1f after\n", format.c_str(), kind.c_str(),
                figures.cold.size(), figures.loadBefore, figures.loadAfter);
    printStages("cold (a fresh passage cache)", figures.cold);
    char target[64];
    std::snprintf(target, sizeof target, "(target at most %.1f)", kColdTargetRatio);
    printBound(figures.cold, peakMultiplyAddsPerSecond, target);
    printStages("warm (the same request again)", figures.warm);
    printBound(figures.warm, peakMultiplyAddsPerSecond, "");
    std::vector<double> warm;
    for (const Sample& sample : figures.warm) warm.push_back(sample.milliseconds);
    std::printf("    warm p50 %.1f ms (target %.0f ms)\n", percentile(warm, 0.5), kWarmTargetMilliseconds);
    if (figures.contended.empty()) return;
    std::printf("  under contention (%d busy processes, load %.1f):\n", cpuCount(), figures.contendedLoad);
    printStages("cold", figures.contended);
    std::vector<double> idle, busy, perRequest;
    for (std::size_t i = 0; i < figures.cold.size() && i < figures.contended.size(); ++i) {
        idle.push_back(figures.cold[i].milliseconds);
        busy.push_back(figures.contended[i].milliseconds);
        perRequest.push_back(busy.back() / idle.back());
    }
    std::printf("    contended / idle     p50 %9.2f     p95 %9.2f     (of the p50s %.2f; target %.1f)\n",
                percentile(perRequest, 0.5), percentile(perRequest, 0.95),
                percentile(busy, 0.5) / percentile(idle, 0.5), kContentionTargetRatio);
}

// ---- The parts ----

Figures runKind(const Library& library, const std::shared_ptr<ScheduledEmbedder>& embedder,
                const PassRecorder& recorder, const Kind& kind) {
    Figures figures;
    figures.loadBefore = loadAverage();
    for (const Request& request : kind.requests) {
        const Recall recall(library.store, library.vectors, embedder, {});
        figures.cold.push_back(measure(recall, recorder, request));
        figures.warm.push_back(measure(recall, recorder, request));
    }
    figures.loadAfter = loadAverage();
    return figures;
}

void runContended(const Library& library, const std::shared_ptr<ScheduledEmbedder>& embedder,
                  const PassRecorder& recorder, const std::vector<Kind>& kinds,
                  std::vector<Figures>& figures) {
    const bench::BusyProcesses busy(cpuCount());
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        for (const Request& request : kinds[k].requests) {
            const Recall recall(library.store, library.vectors, embedder, {});
            figures[k].contended.push_back(measure(recall, recorder, request));
        }
        figures[k].contendedLoad = loadAverage();
    }
}

// A store of its own for indexing runs through the benchmark's scheduler: copies of up to `documents` of the
// corpus's manual pages (those of at least half an item's size), scanned, so that they wait to be indexed.
// They go to folders of 100, as the corpus's do: the scanner passes over the text files of a folder of more
// than 150, as one that a program generated.
class IndexingCopy {
  public:
    IndexingCopy(const Library& library, const std::shared_ptr<ScheduledEmbedder>& embedder, int documents) {
        const fs::path home = folder_ / "home";
        int copied = 0;
        for (const auto& entry : fs::recursive_directory_iterator(library.home / "Documents" / "Manuals")) {
            if (copied == documents) break;
            if (!entry.is_regular_file() || entry.file_size() < kItemCharacters / 2) continue;
            const fs::path folder = home / "Documents" / std::to_string(copied / 100);
            fs::create_directories(folder);
            fs::copy_file(entry.path(), folder / entry.path().filename(), fs::copy_options::skip_existing);
            ++copied;
        }
        SourceSettings settings;
        settings.homeOverride = home.string();
        settings.notes = false;
        settings.messages = false;
        indexer_ = std::make_shared<Indexer>(std::make_shared<IndexStore>(folder_.url("index.sqlite")),
                                             std::make_shared<VectorIndex>(kDimension), embedder, settings);
        indexer_->setPoliteness(false);
        indexer_->scanFiles();
    }

    // Starts an indexing run as the engine starts one: a job free of the caller's context, at medium
    // priority on the background threads.
    Job<std::int64_t> startRun() const {
        const JobContextScope detached{JobContext{}};
        return spawn([indexer = indexer_] { return indexer->indexPending(); },
                     JobOptions{.priority = JobPriority::medium});
    }

  private:
    testsupport::TemporaryFolder folder_;
    std::shared_ptr<Indexer> indexer_;
};

// Typed searches whose passages are cached, each issued at a random moment while an indexing run embeds
// copies of some of the corpus's documents into a store of its own through the same scheduler.
void runDuringIndexing(const Library& library, const std::shared_ptr<ScheduledEmbedder>& embedder,
                       const PassRecorder& recorder) {
    const IndexingCopy copy(library, embedder, 60);
    const Recall recall(library.store, library.vectors, embedder, {});
    const Request search = typedSearch(kTypedSearches.front());
    measure(recall, recorder, search);  // its passages are cached from here on
    const double load = loadAverage();
    const auto start = std::chrono::steady_clock::now();
    const Job<std::int64_t> run = copy.startRun();
    std::mt19937 random(5);
    std::vector<double> waits;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int n = 0; n < 12 && !run.isFinished(); ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + random() % 1500));
        waits.push_back(measure(recall, recorder, search).timings.embeddingQueueMilliseconds);
    }
    run.cancel();
    run.wait();
    const std::vector<Slice> slices = recorder.slicesSince(start);
    if (waits.empty() || slices.empty()) {
        std::printf("  during an indexing run: the run ended before a query was measured\n");
        return;
    }
    std::vector<double> sliceTimes;
    for (const Slice& slice : slices) sliceTimes.push_back(slice.milliseconds);
    std::printf(
        "  during an indexing run (load %.1f): %zu queries waited p50 %.0f ms, max %.0f ms for the network; "
        "its %zu slices (one document's units each) took p50 %.0f ms, max %.0f ms (the bound of the wait)\n",
        load, waits.size(), percentile(waits, 0.5), *std::max_element(waits.begin(), waits.end()),
        slices.size(), percentile(sliceTimes, 0.5), *std::max_element(sliceTimes.begin(), sliceTimes.end()));
    double units = 0, milliseconds = 0;
    for (const Slice& slice : slices) {
        units += static_cast<double>(slice.units);
        milliseconds += slice.milliseconds;
    }
    std::printf("  the network embedded %.1f units per second in the run: %.1f hours for the store's %zu\n",
                units / milliseconds * 1000,
                static_cast<double>(library.vectors->count()) / units * milliseconds / 3.6e6,
                library.vectors->count());
}

// ---- Yielding the machine ----

// One stretch of time of the yielding part.
struct Window {
    double seconds = 0;
    double load = 0;  // at its end
    // The steps the counting processes made in it and what the kernel gave them, when they ran.
    double steps = 0;
    bench::BusyProcesses::Schedule schedule;
    // The indexing run's slices that ended within it.
    std::vector<Slice> slices;
    // This process's threads by nice value and policy with their CPU time in it, and the CPU time of those
    // nicer than the process (the runs').
    std::string threads;
    double nicerSeconds = 0;

    // The units the run embedded per second from the end of its first slice within the window to the end of
    // its last, so that only whole slices count; absent with fewer than two.
    std::optional<double> unitsPerSecond() const {
        if (slices.size() < 2) return std::nullopt;
        std::size_t units = 0;
        for (std::size_t i = 1; i < slices.size(); ++i) units += slices[i].units;
        return static_cast<double>(units) /
               std::chrono::duration<double>(slices.back().end - slices.front().end).count();
    }
};

// Watches for `least` and then, when a run is given and goes on, on until two of its slices have ended in
// the window, but for kLongestWindow at most. `busy` are the counting processes that run meanwhile, if any.
Window observe(const bench::BusyProcesses* busy, const PassRecorder& recorder, std::chrono::seconds least,
               const Job<std::int64_t>* run) {
    const bench::ThreadCensus threads = bench::ThreadCensus::take();
    const std::uint64_t steps = busy ? busy->steps() : 0;
    const bench::BusyProcesses::Schedule schedule =
        busy ? busy->schedule() : bench::BusyProcesses::Schedule{};
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        if (elapsed >= kLongestWindow) break;
        if (elapsed >= least && (!run || run->isFinished() || recorder.slicesSince(start).size() >= 2)) break;
    }
    Window window;
    const std::uint64_t stepsNow = busy ? busy->steps() : 0;
    window.seconds = secondsSince(start);
    window.load = loadAverage();
    window.steps = static_cast<double>(stepsNow - steps);
    if (busy) window.schedule = busy->schedule() - schedule;
    window.slices = recorder.slicesSince(start);
    const bench::ThreadCensus threadsNow = bench::ThreadCensus::take();
    window.threads = threadsNow.describeSince(threads);
    window.nicerSeconds = threadsNow.cpuSecondsSince(threads, processNice() + 1);
    return window;
}

// The program of `processes` counting processes, started on the calling thread (so at its nice level, the
// process's) for one window of observe(), and stopped after it.
Window countFor(int processes, const PassRecorder& recorder, std::chrono::seconds least,
                const Job<std::int64_t>* run) {
    const bench::BusyProcesses busy(processes);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // until they all run
    return observe(&busy, recorder, least, run);
}

// The program's throughput alone and beside an indexing run in turns, kLossTurns of each after a first one
// alone: a run is started before each window beside it and cancelled after it, once the program has
// stopped (its slice then ends at full speed, and the run with it). Short windows, each beside one compared
// with the windows alone on either side of it, keep the drift of other work on the machine out of the
// comparison as far as they can.
struct Turns {
    std::vector<Window> alone, beside;
};

Turns countInTurns(const IndexingCopy& copy, const PassRecorder& recorder, int processes) {
    Turns turns;
    turns.alone.push_back(countFor(processes, recorder, kTurnWindow, nullptr));
    for (int i = 0; i < kLossTurns; ++i) {
        const Job<std::int64_t> run = copy.startRun();
        turns.beside.push_back(countFor(processes, recorder, kTurnWindow, nullptr));
        run.cancel();
        run.wait();
        turns.alone.push_back(countFor(processes, recorder, kTurnWindow, nullptr));
    }
    return turns;
}

// The windows as one: their times, steps, schedules and CPU times added up.
Window combined(const std::vector<Window>& windows) {
    Window total;
    for (const Window& window : windows) {
        total.seconds += window.seconds;
        total.steps += window.steps;
        total.schedule.runSeconds += window.schedule.runSeconds;
        total.schedule.waitSeconds += window.schedule.waitSeconds;
        total.schedule.timeslices += window.schedule.timeslices;
        total.nicerSeconds += window.nicerSeconds;
    }
    return total;
}

// Millions of the program's steps per second.
double stepRate(const Window& window) {
    return window.steps / window.seconds / 1e6;
}

void printTurns(const Turns& turns, int processes) {
    std::vector<double> losses, loads;
    std::string perTurn;
    for (std::size_t i = 0; i < turns.beside.size(); ++i) {
        const double alone = (stepRate(turns.alone[i]) + stepRate(turns.alone[i + 1])) / 2;
        losses.push_back((1 - stepRate(turns.beside[i]) / alone) * 100);
        char text[16];
        std::snprintf(text, sizeof text, "%s%.1f", i == 0 ? "" : ", ", losses.back());
        perTurn += text;
    }
    for (const Window& window : turns.alone) loads.push_back(window.load);
    for (const Window& window : turns.beside) loads.push_back(window.load);
    const Window alone = combined(turns.alone), beside = combined(turns.beside);
    std::printf("    the program alone                %8.1f M steps/s over %zu windows of %lld s\n",
                stepRate(alone), turns.alone.size(), static_cast<long long>(kTurnWindow.count()));
    std::printf("    the program beside the run       %8.1f M steps/s over %zu windows of %lld s\n",
                stepRate(beside), turns.beside.size(), static_cast<long long>(kTurnWindow.count()));
    std::printf(
        "    the program's loss beside the run %7.1f %% (target at most %.0f %%); each window beside against "
        "those alone on either side: %s %%, median %.1f %%; load %.1f to %.1f\n",
        (1 - stepRate(beside) / stepRate(alone)) * 100, kYieldLossTarget, perTurn.c_str(),
        percentile(losses, 0.5), *std::min_element(loads.begin(), loads.end()),
        *std::max_element(loads.begin(), loads.end()));
    const auto cpus = [](const Window& window) { return window.schedule.runSeconds / window.seconds; };
    const auto print = [&](const char* name, const Window& window) {
        std::printf("    %-32s %8.2f CPUs, %.2f of its processes waiting for one, %.0f timeslices/s\n", name,
                    cpus(window), window.schedule.waitSeconds / window.seconds,
                    static_cast<double>(window.schedule.timeslices) / window.seconds);
    };
    print("the program's schedule alone", alone);
    print("the program's schedule beside", beside);
    std::printf(
        "    the program beside the run had %.1f %% less CPU time and made %.1f %% fewer steps per CPU "
        "second; "
        "the runs' threads (nicer than this process) had %.1f %% of the CPUs' time\n",
        (1 - cpus(beside) / cpus(alone)) * 100,
        (1 - beside.steps / beside.schedule.runSeconds / (alone.steps / alone.schedule.runSeconds)) * 100,
        beside.nicerSeconds / (beside.seconds * processes) * 100);
}

void printRun(const char* name, const Window& window) {
    std::size_t units = 0;
    for (const Slice& slice : window.slices) units += slice.units;
    const std::optional<double> rate = window.unitsPerSecond();
    std::printf("    %-32s %8.2f units/s (%zu slices, %zu units ended in %.0f s), load %.1f\n", name,
                rate.value_or(0), window.slices.size(), units, window.seconds, window.load);
}

// A CPU-bound program of one counting process per CPU this process may use, alone and beside an indexing
// run at full speed; the run's progress alone and beside the program; and cold typed searches (`searches`)
// idle and during the run.
void runYield(const Library& library, const std::shared_ptr<ScheduledEmbedder>& embedder,
              const PassRecorder& recorder, const std::vector<Request>& searches) {
    const auto partStart = std::chrono::steady_clock::now();
    const int processes = cpuCount();
    // More documents than the part embeds, so that the runs go on to their ends.
    const IndexingCopy copy(library, embedder, 200);

    const double idleLoad = loadAverage();
    std::vector<Sample> idle;
    for (const Request& search : searches)
        idle.push_back(measure(Recall(library.store, library.vectors, embedder, {}), recorder, search));

    const Turns turns = countInTurns(copy, recorder, processes);

    const auto runStart = std::chrono::steady_clock::now();
    const Job<std::int64_t> run = copy.startRun();
    // Its first slice starts the library threads of its forward pass; the windows begin after it.
    while (recorder.slicesSince(runStart).empty() && !run.isFinished())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const Window alone = observe(nullptr, recorder, kRunWindow, &run);
    const Window beside = countFor(processes, recorder, kRunWindow, &run);

    const double duringLoad = loadAverage();
    const auto requestsStart = std::chrono::steady_clock::now();
    const bench::ThreadCensus requestThreads = bench::ThreadCensus::take();
    std::vector<Sample> during;
    for (const Request& search : searches) {
        if (run.isFinished()) break;
        during.push_back(measure(Recall(library.store, library.vectors, embedder, {}), recorder, search));
    }
    const std::string duringThreads = bench::ThreadCensus::take().describeSince(requestThreads);
    const std::vector<Slice> duringSlices = recorder.slicesSince(requestsStart);
    const bool ranThrough = !run.isFinished();
    run.cancel();
    run.wait();

    std::printf(
        "  yielding the machine: indexing runs on the background threads beside a CPU-bound program of %d "
        "counting processes at nice %d (this process's), one per CPU this process may use, so that the "
        "program leaves a run no CPU to itself\n",
        processes, processNice());
    if (!ranThrough) std::printf("    the run ran out of documents before the part's end\n");
    printTurns(turns, processes);
    printRun("the run alone", alone);
    printRun("the run beside the program", beside);
    if (alone.unitsPerSecond() && beside.unitsPerSecond())
        std::printf(
            "    the run beside the program / alone %8.3f of its rate (the program %.1f M steps/s then)\n",
            *beside.unitsPerSecond() / *alone.unitsPerSecond(), stepRate(beside));
    const auto share = [&](const Window& window) {
        return window.nicerSeconds / (window.seconds * processes) * 100;
    };
    std::printf(
        "    the run's threads (nicer than this process) had %.1f %% of the CPUs' time alone, %.1f %% beside "
        "the program\n",
        share(alone), share(beside));
    std::printf("    threads, the run alone: %s\n", alone.threads.c_str());
    std::printf("    threads, the run beside the program: %s\n", beside.threads.c_str());

    std::printf("  cold typed searches during the full-speed run (%zu):\n", searches.size());
    std::vector<double> idleTimes, duringTimes, ratios, waits, modelTurns;
    for (std::size_t i = 0; i < idle.size(); ++i) {
        idleTimes.push_back(idle[i].milliseconds);
        if (i >= during.size()) continue;
        duringTimes.push_back(during[i].milliseconds);
        ratios.push_back(during[i].milliseconds / idle[i].milliseconds);
        waits.push_back(during[i].timings.embeddingQueueMilliseconds);
        modelTurns.push_back(static_cast<double>(during[i].passes));
    }
    if (during.empty()) {
        std::printf("    the run ended before a request was issued\n");
        return;
    }
    double sliceMilliseconds = 0;
    for (const Slice& slice : duringSlices) sliceMilliseconds += slice.milliseconds;
    std::printf(
        "    idle                 p50 %9.0f ms (load %.1f)\n"
        "    during the run       p50 %9.0f ms (load %.1f)\n"
        "    during / idle        p50 %9.2f     max %.2f     (of the p50s %.2f; target at most %.1f)\n"
        "    model wait during the run p50 %.0f ms over p50 %.0f turns of the model a request, %.0f ms in "
        "all; "
        "the run ended %zu slices while the requests ran, %.0f ms of the model in all\n"
        "    threads, during the requests: %s\n",
        percentile(idleTimes, 0.5), idleLoad, percentile(duringTimes, 0.5), duringLoad,
        percentile(ratios, 0.5), *std::max_element(ratios.begin(), ratios.end()),
        percentile(duringTimes, 0.5) / percentile(idleTimes, 0.5), kYieldLatencyTargetRatio,
        percentile(waits, 0.5), percentile(modelTurns, 0.5), std::accumulate(waits.begin(), waits.end(), 0.0),
        duringSlices.size(), sliceMilliseconds, duringThreads.c_str());
    std::printf("  (the part took %.0f s)\n", secondsSince(partStart));
}

}  // namespace

int main(int argc, char** argv) {
    testsupport::runWithPassiveWaits(argv);
    keepHeapThresholds();                      // as the engine's service does
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // the figures come out as they are made, also into a file
    const std::optional<Options> options = parse(argc, argv);
    if (!options) {
        std::fprintf(stderr,
                     "usage: interactive_bench [--requests=N] [--formats=bf16,affine4] [--no-contention] "
                     "[--no-indexing] [--no-yield] [--cache=FOLDER]\n");
        return 2;
    }
    const auto tokenizer = testsupport::realTokenizerFolder();
    if (!tokenizer) {
        std::printf("interactive_bench: skipped: %s\n", testsupport::kRealTokenizerMissing);
        return 0;
    }
    log::setSink(std::make_shared<QuietSink>());
    std::printf("OMP_WAIT_POLICY=%s, %d compute threads, cache %s\n", std::getenv("OMP_WAIT_POLICY"),
                computeThreads(), options->cache.c_str());

    const Library library = openLibrary(options->cache / "library");
    std::printf("store: %zu items, %zu units of real text\n", library.items.size(), library.vectors->count());

    std::vector<Kind> kinds(2);
    kinds[0].name = "typed search";
    kinds[1].name = "\"related\"";
    for (int n = 0; n < options->requests; ++n) {
        kinds[0].requests.push_back(
            typedSearch(kTypedSearches[static_cast<std::size_t>(n) % kTypedSearches.size()]));
        kinds[1].requests.push_back(relatedRequest(library, n));
    }

    const TextConfiguration config = testsupport::benchTextConfiguration();
    std::map<std::string, double> coldMedians;
    for (const std::string& format : options->formats) {
        const fs::path folder = options->cache / "models" / format;
        ensureCheckpoint(folder, format, *tokenizer);
        auto gemma = GemmaEmbedder::load(folder, kDimension, 280, true);
        auto recorder = std::make_shared<PassRecorder>(gemma);
        auto embedder = std::make_shared<ScheduledEmbedder>(recorder, std::make_shared<EmbeddingScheduler>());
        {
            const Recall recall(library.store, library.vectors, embedder, {});
            measure(recall, *recorder, typedSearch(kWarmUpSearch));  // loads and warms everything
        }
        const double peakLoad = loadAverage();
        // The peak in the network's working type: 32-bit floats on a processor without fast bfloat16
        // products.
        const bool float32 = gemma->runsInFloat32();
        const double peak = bench::productPeak(bench::textMatrixShapes(config), 4096, 3,
                                               float32 ? at::kFloat : at::kBFloat16);
        std::printf(
            "\n== %s, run in %s: product peak %.3f T multiply-adds/s (%.3f TFLOP/s) at the model's shapes, "
            "%d threads, load %.1f\n",
            format.c_str(), float32 ? "float32" : "bfloat16", peak / 1e12, 2 * peak / 1e12,
            ThreadBudget::process().threads(), peakLoad);

        std::vector<Figures> figures;
        for (const Kind& kind : kinds) figures.push_back(runKind(library, embedder, *recorder, kind));
        if (options->contention) runContended(library, embedder, *recorder, kinds, figures);
        for (std::size_t k = 0; k < kinds.size(); ++k) printKind(format, kinds[k].name, figures[k], peak);
        std::vector<double> cold;
        for (const Sample& sample : figures[0].cold) cold.push_back(sample.milliseconds);
        coldMedians[format] = percentile(cold, 0.5);
        if (options->indexing) runDuringIndexing(library, embedder, *recorder);
        if (options->yield) {
            const std::vector<Request> searches(
                kinds[0].requests.begin(),
                kinds[0].requests.begin() + std::min(options->requests, kYieldRequests));
            runYield(library, embedder, *recorder, searches);
        }
        std::fflush(stdout);
    }
    if (coldMedians.count("bf16") && coldMedians.count("affine4"))
        std::printf("\n4-bit / bf16, cold typed search p50: %.2f (target at most 1)\n",
                    coldMedians["affine4"] / coldMedians["bf16"]);
    return 0;
}
