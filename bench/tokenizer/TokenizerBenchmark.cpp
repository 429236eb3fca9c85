// Load time of the real 262,144-entry tokenizer.json (fetched by scripts/fetch-fixtures) and encoding
// throughput, in MB of UTF-8 text per second, of the fast tokenizer and of the general tokenizer on the same
// texts. Run: build/bin/tokenizer_bench [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "EmbeddingGemma2/tokenizer/GeneralTokenizer.h"
#include "embedder/tokenizer/GemmaTokenizer.h"
#include "support/TokenizerFixture.h"

namespace nimbret {
namespace {

// Prose-like texts of about `bytes` bytes each, mixing English, accented Latin, Cyrillic, CJK and emoji, with
// no line breaks or tabs (added tokens of this file, which the fast tokenizer declines).
std::vector<std::string> corpus(std::size_t count, std::size_t bytes) {
    static const char* words[] = {
        "the",
        "recall",
        "engine",
        "keeps",
        "a",
        "private",
        "index",
        "of",
        "documents",
        "and",
        "notes",
        "café",
        "über",
        "naïve",
        "résumé",
        "жизнь",
        "память",
        "поиск",
        "中文",
        "日本語",
        "검색",
        "😀",
        "🚀",
        "2024",
        "€100",
        "—",
        "it’s",
        "e-mail",
        "https://example.org",
        "Nimbret",
        "search",
        "results,",
        "quickly.",
        "(see",
        "below)",
        "x+y=z;",
        "naïveté",
        "straße",
        "ελληνικά",
    };
    // The fixed seed makes each call with the same arguments return the same texts, so the fast
    // and the general tokenizer are timed on identical input.
    std::mt19937 random(11);
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < count; ++i) {
        std::string text;
        // Length is counted in UTF-8 bytes and only whole words are added, so no character is cut
        // and a text may overshoot. With a target of 256, a text at 255 bytes can still take the
        // 19-byte URL and two spaces, ending at 276.
        while (text.size() < bytes) {
            text += words[random() % std::size(words)];
            // About one gap in 17 is a double space, so runs of spaces are encoded too.
            text += random() % 17 == 0 ? "  " : " ";
        }
        texts.push_back(std::move(text));
    }
    return texts;
}

void BM_LoadFastTokenizer(benchmark::State& state) {
    const auto folder = testsupport::realTokenizerFolder();
    if (!folder) return state.SkipWithError(testsupport::kRealTokenizerMissing);
    for (auto _ : state) {
        // Construction sits inside the timed loop, so an iteration covers reading the file,
        // building the tokenizer and destroying it at the end of the body.
        GemmaTokenizer tokenizer(*folder / "tokenizer.json");
        benchmark::DoNotOptimize(tokenizer);
    }
    state.SetLabel("33 MB tokenizer.json, 262,144 tokens");
}
// The iteration count is fixed at 3 so that the library does not choose one by running time.
BENCHMARK(BM_LoadFastTokenizer)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_LoadGeneralTokenizer(benchmark::State& state) {
    const auto folder = testsupport::realTokenizerFolder();
    if (!folder) return state.SkipWithError(testsupport::kRealTokenizerMissing);
    for (auto _ : state) {
        GeneralTokenizer tokenizer(*folder);
        benchmark::DoNotOptimize(tokenizer);
    }
    state.SetLabel("33 MB tokenizer.json, 262,144 tokens");
}
BENCHMARK(BM_LoadGeneralTokenizer)->Unit(benchmark::kMillisecond)->Iterations(3);

// Shared by both encoding benchmarks: `encode` takes one text and returns its token count. The
// texts are built before the timed loop, so their generation is not measured.
template <class Encode>
void encodeTexts(benchmark::State& state, Encode&& encode) {
    const std::vector<std::string> texts = corpus(64, static_cast<std::size_t>(state.range(0)));
    std::size_t bytes = 0, tokens = 0;
    // Sums the real sizes, since texts overshoot the requested length and the nominal figure would
    // understate the throughput.
    for (const auto& text : texts) bytes += text.size();
    for (auto _ : state) {
        for (const auto& text : texts) tokens += encode(text);
    }
    // `bytes` covers one pass over the texts and is multiplied by the iterations, while `tokens`
    // already grew in every pass and must not be.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
    state.counters["tokens/s"] = benchmark::Counter(static_cast<double>(tokens), benchmark::Counter::kIsRate);
    state.SetLabel("64 texts of " + std::to_string(state.range(0)) + " bytes");
}

void BM_EncodeFast(benchmark::State& state) {
    static const auto folder = testsupport::realTokenizerFolder();
    if (!folder) return state.SkipWithError(testsupport::kRealTokenizerMissing);
    // Static because the library may call this function several times, for each argument and while
    // it settles the iteration count; the file is loaded once. The folder check must come first,
    // as dereferencing an empty optional is undefined.
    static const GemmaTokenizer tokenizer(*folder / "tokenizer.json");
    encodeTexts(state, [&](const std::string& text) {
        const auto ids = tokenizer.encode(text);
        if (!ids) state.SkipWithError("the fast tokenizer declined a text");
        // A declined text has no ids to count and adds 0, and the run is already marked as failed.
        return ids ? ids->size() : 0;
    });
}
BENCHMARK(BM_EncodeFast)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_EncodeGeneral(benchmark::State& state) {
    static const auto folder = testsupport::realTokenizerFolder();
    if (!folder) return state.SkipWithError(testsupport::kRealTokenizerMissing);
    static const GeneralTokenizer tokenizer(*folder);
    encodeTexts(state, [&](const std::string& text) { return tokenizer.encode(text).size(); });
}
BENCHMARK(BM_EncodeGeneral)->Arg(256)->Arg(4096)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nimbret

BENCHMARK_MAIN();
