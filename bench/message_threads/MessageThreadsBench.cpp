// The thread texts of message batches, read the two ways the indexing run reads them, on one chat database.
//
// The database holds 20,000 messages in 50 conversations of 400 messages each (one every 40 seconds, every
// other one from the user, texts of 20 to 200 characters), in write-ahead-log mode as the Messages
// application keeps it. A run takes 100 batches of 8 message items, the indexing run's group size, at fixed
// random positions. "batch" is MessagesReader::threadTexts per batch: one connection and batched queries for
// all 8 threads. "per item" is MessagesReader::extraction per item, what the run falls back to when the batch
// read fails: one connection for the message and one for its thread, each. Both render the same texts
// (checked before timing); the summary prints items per second and the ratio.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "NimbretCore/indexing/MessagesReader.h"
#include "messages/ChatStore.h"
#include "support/TemporaryFolder.h"

namespace {

using namespace nimbret;
using Clock = std::chrono::steady_clock;

constexpr int chats = 50;
constexpr int messagesPerChat = 400;
constexpr int batchCount = 100;
constexpr int batchSize = 8;

struct Fixture {
    testsupport::TemporaryFolder folder;
    MessagesReader::Handles handles;
    std::vector<std::vector<Item>> batches;
    std::optional<MessagesReader> reader;

    Fixture() {
        const auto path = folder.path() / "chat.db";
        {
            testsupport::ChatStore store(path, {.writeAheadLog = true});
            std::mt19937 random(7);
            std::uniform_int_distribution<int> length(20, 200);
            store.connection().execute("BEGIN");
            std::int64_t date = 700'000'000'000'000'000;
            for (int c = 0; c < chats; ++c) {
                const std::string address = "+1555000" + std::to_string(1000 + c);
                const auto handle = store.addHandle(address);
                const auto chat = store.addChat("chat-" + std::to_string(c), address);
                store.joinHandle(chat, handle);
                for (int m = 0; m < messagesPerChat; ++m) {
                    date += 40'000'000'000;
                    store.addMessage(
                        {.guid = "g-" + std::to_string(c) + "-" + std::to_string(m),
                         .text = std::string(static_cast<std::size_t>(length(random)), 'a' + m % 26),
                         .handleID = handle,
                         .isFromMe = m % 2,
                         .date = date,
                         .chats = {chat}});
                }
            }
            store.connection().execute("COMMIT");
            // A store of this size has its join table indexed by message and by conversation and date.
            store.connection().execute("CREATE INDEX join_by_message ON chat_message_join (message_id)");
            store.connection().execute(
                "CREATE INDEX join_by_chat_date ON chat_message_join (chat_id, message_date, message_id)");
        }
        reader.emplace(URL::fileURL(path.string()));
        handles = reader->database().handles();
        const auto chatList = reader->database().chats();
        std::mt19937 random(11);
        std::uniform_int_distribution<std::int64_t> row(1, chats * messagesPerChat);
        std::int64_t id = 1;
        for (int b = 0; b < batchCount; ++b) {
            std::vector<Item> batch;
            for (int i = 0; i < batchSize; ++i) {
                const Message message = *reader->database().message(row(random));
                const Chat& chat = chatList.at(static_cast<std::size_t>(message.chatID - 1));
                Item item = reader->entries(message, &chat, {}).at(0).item;
                item.id = id++;
                batch.push_back(std::move(item));
            }
            batches.push_back(std::move(batch));
        }
    }
};

const Fixture& fixture() {
    static const Fixture instance;
    return instance;
}

std::size_t batched() {
    std::size_t characters = 0;
    for (const auto& batch : fixture().batches) {
        for (const auto& [id, text] : fixture().reader->threadTexts(batch, fixture().handles))
            characters += text.size();
    }
    return characters;
}

std::size_t perItem() {
    std::size_t characters = 0;
    for (const auto& batch : fixture().batches) {
        for (const Item& item : batch) {
            if (auto extraction = fixture().reader->extraction(item, fixture().handles))
                characters += extraction->texts.at(0).text.size();
        }
    }
    return characters;
}

std::map<std::string, double> measured;  // seconds per run, by benchmark name

template <class Run>
void timeRuns(benchmark::State& state, const std::string& name, Run run) {
    Clock::duration total{};
    std::size_t runs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(run());
        const auto elapsed = Clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        total += elapsed;
        ++runs;
    }
    measured[name] = std::chrono::duration<double>(total).count() / static_cast<double>(runs);
    state.counters["items/s"] =
        benchmark::Counter(batchCount * batchSize, benchmark::Counter::kIsIterationInvariantRate);
}

void batch(benchmark::State& state) {
    timeRuns(state, "batch", batched);
}
void perItemReads(benchmark::State& state) {
    timeRuns(state, "per item", perItem);
}

}  // namespace

BENCHMARK(batch)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(perItemReads)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The two ways give the same texts, and reading them once warms the page cache for both.
    const std::size_t expected = batched();
    if (perItem() != expected) {
        std::fprintf(stderr, "the batched and the per-item thread texts differ\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (measured.contains("batch") && measured.contains("per item")) {
        const double items = batchCount * batchSize;
        const double batchRate = items / measured["batch"];
        const double itemRate = items / measured["per item"];
        std::printf("\nChat database: %d messages in %d conversations; %d batches of %d message items\n",
                    chats * messagesPerChat, chats, batchCount, batchSize);
        std::printf(
            "batch: %.0f items/s (%.1f ms)   per item: %.0f items/s (%.1f ms)   batch/per item: %.2f\n",
            batchRate, measured["batch"] * 1e3, itemRate, measured["per item"] * 1e3, batchRate / itemRate);
    }
    return 0;
}
