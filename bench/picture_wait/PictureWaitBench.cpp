// A typed search's wait for the model while an indexing run embeds a page picture, beside the picture's own
// pass: the full-size vision tower (random 32-bit weights, as the engine computes where the processor has
// no fast bfloat16 products) runs one picture as the embedding scheduler runs an indexing turn (on a
// background thread), and a query is queued a moment after the turn began. The query's operation is empty,
// so its figure is its wait for the model alone.
//
//     build/bin/picture_wait_bench [--repetitions=N] [--soft-tokens=N] [--bfloat16]
//
// The picture gets at most 280 soft tokens (the largest budget) unless --soft-tokens says otherwise; with
// --bfloat16 the tower works in bfloat16, whose products oneDNN computes on the calling thread's OpenMP team
// (the 32-bit products are OpenBLAS's, on its own pool of threads, of the class of the thread that started
// them). Prints
// the picture's pass alone (as an indexing turn on an idle machine), then, N times (3 by default) while as
// many CPU-bound processes as there are CPUs run at this process's nice level (a busy machine), the query's
// wait beside the pass of the picture it waited for. Like the engine, the process starts OpenBLAS with one
// thread, so the threads it adds come from the first pass (a background one here). The load average is
// printed with each part: other work on the machine shows in every figure.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <ATen/ATen.h>

#include "BusyProcesses.h"
#include "EmbeddingGemma2/vision/ImageProcessor.h"
#include "EmbeddingGemma2/vision/VisionModel.h"
#include "NimbretCore/EmbeddingScheduler.h"
#include "platform/concurrency/Job.h"
#include "platform/concurrency/ThreadBudget.h"
#include "platform/system/LibraryThreads.h"
#include "support/TemporaryFolder.h"
#include "support/VisionCheckpoint.h"

namespace {

using namespace nimbret;
using Priority = EmbeddingScheduler::Priority;
using Seconds = std::chrono::duration<double>;

// How long after the turn began the query comes: within the picture's pass on any machine.
constexpr auto kQueryDelay = std::chrono::milliseconds(200);

std::string loadAverage() {
    double loads[3] = {0, 0, 0};
    if (::getloadavg(loads, 3) != 3) return "unknown";
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %.1f %.1f", loads[0], loads[1], loads[2]);
    return text;
}

// A page-like picture: dark strokes on white.
RGBImage page() {
    std::vector<std::uint8_t> bytes(1240 * 1754 * 3, 255);
    std::uint32_t state = 7;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        state = state * 1664525u + 1013904223u;
        if ((state >> 28) == 0) bytes[i] = bytes[i + 1] = bytes[i + 2] = 20;
    }
    return RGBImage(1240, 1754, std::move(bytes));
}

struct Turn {
    double passSeconds = 0;  // the picture's pass, from the start of the turn's operation
    double waitSeconds = 0;  // the query's wait for the model (0 without a query)
};

// One indexing turn of the picture through `scheduler`, with a query queued kQueryDelay after it began
// when `query`.
Turn pictureTurn(EmbeddingScheduler& scheduler, const VisionModel& tower, const PreparedImage& picture,
                 bool query) {
    Turn turn;
    std::atomic<bool> began{false};
    auto indexing = spawn(
        [&] {
            scheduler.run(Priority::indexing, [&] {
                began = true;
                const auto start = std::chrono::steady_clock::now();
                tower.forward(picture);
                turn.passSeconds = Seconds(std::chrono::steady_clock::now() - start).count();
            });
        },
        JobOptions{.priority = JobPriority::medium});
    if (query) {
        while (!began) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::this_thread::sleep_for(kQueryDelay);
        const auto asked = std::chrono::steady_clock::now();
        scheduler.run(Priority::interactive, [] {});
        turn.waitSeconds = Seconds(std::chrono::steady_clock::now() - asked).count();
    }
    indexing.value();
    return turn;
}

}  // namespace

int main(int argc, char** argv) {
    nimbret::runWithPassiveWaits(argv, BlasThreads::deferred);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as it comes
    int repetitions = 3;
    std::int64_t softTokens = 280;  // the largest budget, as the engine prepares pictures
    bool bfloat16 = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--repetitions=", 14) == 0)
            repetitions = std::max(1, std::atoi(argv[i] + 14));
        if (std::strncmp(argv[i], "--soft-tokens=", 14) == 0)
            softTokens = std::max(1, std::atoi(argv[i] + 14));
        if (std::strcmp(argv[i], "--bfloat16") == 0) bfloat16 = true;
    }
    const int threads = ThreadBudget::process().threads();

    testsupport::TemporaryFolder folder;
    testsupport::writeVisionTower(testsupport::CheckpointFolder(folder.path()), 5,
                                  bfloat16 ? at::kBFloat16 : at::kFloat);
    const VisionModel tower(folder.path(), !bfloat16);
    const PreparedImage picture = ImageProcessor::prepare(page(), softTokens);
    EmbeddingScheduler scheduler;
    std::printf("vision tower: random full-size %s weights; a page picture of %lld soft tokens; %d threads\n",
                bfloat16 ? "bfloat16" : "32-bit", static_cast<long long>(picture.softTokenCount()), threads);

    pictureTurn(scheduler, tower, picture, false);  // warms the caches and starts the libraries' threads
    const Turn alone = pictureTurn(scheduler, tower, picture, false);
    std::printf("idle (load %s): the picture's pass %.2f s\n", loadAverage().c_str(), alone.passSeconds);

    bench::BusyProcesses busy(threads);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::printf("beside %d busy processes:\n", threads);
    for (int i = 0; i < repetitions; ++i) {
        const Turn turn = pictureTurn(scheduler, tower, picture, true);
        std::printf("  load %s: a typed search waited %.2f s for the model; the picture's pass took %.2f s\n",
                    loadAverage().c_str(), turn.waitSeconds, turn.passSeconds);
    }
    return 0;
}
