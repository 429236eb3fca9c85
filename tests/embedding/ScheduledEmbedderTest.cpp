/*
 * Checks how a wrapper shares one model between interactive requests and indexing, one turn at a
 * time. The usual pattern is to park a call inside a fake model at a gate, queue further calls one
 * by one, open the gate and compare the order in which the model was reached. The same approach
 * then covers time measurement, cancellation, failures and the priority of the threads that do the
 * work. Waiting for an exact queue length after each new call is what makes the arrival order
 * certain.
 */
#include "NimbretCore/embedding/ScheduledEmbedder.h"

#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "FakeEmbedders.h"
#include "NimbretCore/records/SearchTrace.h"
#include "platform/concurrency/CancellationError.h"
#include "platform/concurrency/Job.h"
#include "platform/concurrency/RaisableWork.h"
#include "platform/concurrency/ThreadScheduling.h"
#include "support/WaitUntil.h"

namespace nimbret {
namespace {

using namespace std::chrono_literals;
using testsupport::picture;
using testsupport::RecordingEmbedder;
using testsupport::UnloadingEmbedder;

// Untitled documents with the texts d0, d1 and so on, which show up in recorded calls:
// documents(2) appears as "documents:d0,d1".
std::vector<EmbeddingDocument> documents(int count) {
    std::vector<EmbeddingDocument> out;
    for (int i = 0; i < count; ++i) out.push_back({"", "d" + std::to_string(i)});
    return out;
}

// Bundles a fake model, a scheduler and the wrapper around both, and keeps hold of all three so
// that tests can look behind the wrapper.
struct Fixture {
    std::shared_ptr<RecordingEmbedder> base;
    std::shared_ptr<EmbeddingScheduler> scheduler;
    std::shared_ptr<ScheduledEmbedder> embedder;

    // The members must stay in this order: embedder is built from base and scheduler, and model
    // has already been moved from by then.
    explicit Fixture(std::shared_ptr<RecordingEmbedder> model = std::make_shared<RecordingEmbedder>(),
                     const Clock& clock = systemClock())
        : base(std::move(model)),
          scheduler(std::make_shared<EmbeddingScheduler>(clock)),
          embedder(std::make_shared<ScheduledEmbedder>(base, scheduler)) {}

    // Counts only calls that wait; the one holding the model is not included. Starting a job does
    // not mean it has reached the queue, so tests call this before relying on its place.
    void waitForQueue(std::size_t count) const {
        ASSERT_TRUE(testsupport::waitUntil([&] { return scheduler->waitingCount() == count; }));
    }
};

TEST(ScheduledEmbedder, InteractiveRequestsOvertakeWaitingIndexingInArrivalOrder) {
    Fixture f;
    // The gate applies to the call with exactly this label, and holds it inside the model until
    // the test opens it.
    auto gate = f.base->gate("documents:d0");
    auto holder = spawn([&] { return f.embedder->embedDocuments(documents(1)); });
    gate->entered.wait();  // indexing holds the model

    std::vector<Job<std::vector<std::vector<float>>>> waiting;
    // Two indexing calls go first and three interactive ones follow. Each wait pins the arrival
    // order, which would otherwise depend on how threads happen to run.
    waiting.push_back(spawn([&] { return f.embedder->embedDocuments({{"", "d9"}}); }));
    f.waitForQueue(1);
    waiting.push_back(spawn([&] { return f.embedder->embedImages({picture(3, 2)}); }));
    f.waitForQueue(2);
    waiting.push_back(spawn([&] { return f.embedder->embedQueries({"q1"}); }));
    f.waitForQueue(3);
    waiting.push_back(spawn([&] { return f.embedder->embedPassages({{"t", "p1"}}); }));
    f.waitForQueue(4);
    waiting.push_back(spawn([&] { return f.embedder->embedQueries({"q2"}); }));
    f.waitForQueue(5);

    gate->open.count_down();
    holder.value();
    for (auto& job : waiting) job.value();
    // Both groups keep their own order: q1, p1, q2 for the interactive calls, then d9 and the
    // picture, although these two arrived first.
    EXPECT_EQ(f.base->calls(), (std::vector<std::string>{"documents:d0", "queries:q1", "passages:p1",
                                                         "queries:q2", "documents:d9", "images:3x2"}));
}

TEST(ScheduledEmbedder, DocumentsGoInSlicesOfEightAndAQueryGetsInBetween) {
    Fixture f;
    auto gate = f.base->gate("documents:d0,d1,d2,d3,d4,d5,d6,d7");
    auto indexing = spawn([&] { return f.embedder->embedDocuments(documents(20)); });
    gate->entered.wait();
    auto query = spawn([&] { return f.embedder->embedQueries({"q"}); });
    // The count is 1, not more, because later slices do not queue while the first is still
    // running. The query therefore waits for one slice, not for all 20 documents.
    f.waitForQueue(1);
    gate->open.count_down();

    auto vectors = indexing.value();
    query.value();
    // 20 documents make slices of 8, 8 and 4, and the query goes in right after the first.
    EXPECT_EQ(f.base->calls(), (std::vector<std::string>{"documents:d0,d1,d2,d3,d4,d5,d6,d7", "queries:q",
                                                         "documents:d8,d9,d10,d11,d12,d13,d14,d15",
                                                         "documents:d16,d17,d18,d19"}));
    ASSERT_EQ(vectors.size(), 20u);
    // The slices are put back together in input order, whatever ran between them.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(vectors[i], std::vector<float>{float(i)});
}

TEST(ScheduledEmbedder, TurnsPerOperation) {
    Fixture f;
    EXPECT_TRUE(f.embedder->embedDocuments({}).empty());
    EXPECT_TRUE(f.embedder->embedImages({}).empty());
    EXPECT_TRUE(f.base->calls().empty());  // empty lists never reach the scheduler or the model

    EXPECT_TRUE(f.embedder->embedQueries({}).empty());  // one turn even for an empty list
    // Three pictures take three turns, so a search can get in after each one, while the two
    // passages below share a single turn.
    EXPECT_EQ(f.embedder->embedImages({picture(1, 1), picture(2, 1), picture(3, 1)}).size(), 3u);
    EXPECT_EQ(f.embedder->embedPassages({{"a", "p1"}, {"b", "p2"}}).size(), 2u);
    EXPECT_EQ(f.base->calls(), (std::vector<std::string>{"queries", "images:1x1", "images:2x1", "images:3x1",
                                                         "passages:p1,p2"}));
    EXPECT_EQ(f.embedder->modelID(), "recording");
    EXPECT_EQ(f.embedder->dimension(), 1);
    EXPECT_TRUE(f.embedder->supportsImages());
    EXPECT_TRUE(f.embedder->supportsPassageRefinement());
}

TEST(ScheduledEmbedder, AFailingSliceFailsTheWholeCallAndSkipsTheRest) {
    Fixture f;
    // 18 documents make slices of 8, 8 and 2. The second fails, so d16 and d17 never reach the
    // model, and the vectors of the first slice are not returned.
    f.base->failingLabel = "documents:d8,d9,d10,d11,d12,d13,d14,d15";
    EXPECT_THROW(f.embedder->embedDocuments(documents(18)), std::runtime_error);
    EXPECT_EQ(f.base->calls(), (std::vector<std::string>{"documents:d0,d1,d2,d3,d4,d5,d6,d7",
                                                         "documents:d8,d9,d10,d11,d12,d13,d14,d15"}));
    // The model was released on the failing path.
    EXPECT_EQ(f.embedder->embedQueries({"q"}).size(), 1u);
}

TEST(ScheduledEmbedder, TheBoundTraceReceivesQueueAndModelMilliseconds) {
    // Time moves only when the test or the fake model moves it, so the sums below are exact and
    // not dependent on machine speed.
    ManualClock clock;
    auto model = std::make_shared<RecordingEmbedder>();
    model->clock = &clock;
    model->modelTime = 7ms;
    Fixture f(model, clock);

    auto gate = f.base->gate("documents:d0");
    auto indexing = spawn([&] { f.embedder->embedDocuments(documents(1)); });
    gate->entered.wait();

    auto trace = std::make_shared<SearchTrace>();
    auto search = spawn([&, trace] {
        // The trace is bound only for the life of this object, inside this job. The indexing call
        // runs outside it, so its 7 ms of model time are not added to the search.
        auto binding = SearchTrace::current.bind(trace);
        // The nested job sees the trace too: one search, several steps.
        spawn([&] { f.embedder->embedQueries({"q"}); }).value();
        f.embedder->embedPassages({{"", "p"}});
    });
    // The query must already be waiting when the clock moves, or the 3 ms would not count as queue
    // time.
    f.waitForQueue(1);
    clock.advance(3ms);
    gate->open.count_down();  // the indexing call then spends 7 ms in the model while the query waits
    indexing.value();
    search.value();

    // Queue: 3 + 7 ms behind indexing, then nothing for the passages. Model: 7 ms for each call.
    EXPECT_EQ(trace->timings().embeddingQueueMilliseconds, 10);
    EXPECT_EQ(trace->timings().embeddingMilliseconds, 14);

    // Work without a bound trace records nothing anywhere.
    spawn([&] { f.embedder->embedQueries({"unbound"}); }).value();
    // The unbound query also spent 7 ms in the model, yet the sum stays at 14 and does not become
    // 21.
    EXPECT_EQ(trace->timings().embeddingMilliseconds, 14);
    // With the two embedding fields cleared, the rest must equal a fresh object, so no other
    // timing was touched.
    SearchTimings others = trace->timings();
    others.embeddingQueueMilliseconds = 0;
    others.embeddingMilliseconds = 0;
    EXPECT_EQ(others, SearchTimings{});
}

TEST(ScheduledEmbedder, APreparedVectorWaitsAsIndexingAndPreparingFailuresComeAtOnce) {
    // A base whose drawing step refuses a picture.
    class PickyEmbedder final : public RecordingEmbedder {
      public:
        PreparedImageEmbedding prepareImage(Picture image) const override {
            // The limit makes 101 pixels the narrowest width refused; 4 passes.
            if (image->width() > 100) throw std::runtime_error("Couldn't draw the image");
            return RecordingEmbedder::prepareImage(std::move(image));
        }
    };
    Fixture f(std::make_shared<PickyEmbedder>());
    auto gate = f.base->gate("documents:d0");
    auto holder = spawn([&] { f.embedder->embedDocuments(documents(1)); });
    gate->entered.wait();

    // The model is still held at the gate, so this could not return at all if preparing needed a
    // turn.
    EXPECT_THROW(f.embedder->prepareImage(picture(101, 1)), std::runtime_error);  // no turn taken
    EXPECT_EQ(f.scheduler->waitingCount(), 0u);
    auto prepared = f.embedder->prepareImage(picture(4, 4));  // returns while the model is busy
    auto later = spawn([&] { return f.embedder->embedDocuments({{"", "d1"}}); });
    f.waitForQueue(1);
    // Asking for the vector is what joins the queue, not preparing the picture. It comes after d1
    // and so runs after it, and the later query overtakes both.
    auto vector = spawn([&] { return prepared.vector(); });
    f.waitForQueue(2);
    auto query = spawn([&] { return f.embedder->embedQueries({"q"}); });
    f.waitForQueue(3);
    gate->open.count_down();
    holder.value();
    later.value();
    EXPECT_EQ(vector.value().size(), 1u);
    query.value();
    EXPECT_EQ(f.base->calls(),
              (std::vector<std::string>{"documents:d0", "queries:q", "documents:d1", "images:4x4"}));
}

TEST(ScheduledEmbedder, UnloadingTakesAnIndexingTurnOnlyWhenTheBaseCanUnload) {
    Fixture plain;
    // The test takes the only turn itself, so any attempt of the wrapper to get one would show as
    // a hang.
    plain.scheduler->acquire(EmbeddingScheduler::Priority::indexing);  // a turn would block forever
    plain.embedder->unloadVision();                                    // returns without touching it
    plain.scheduler->release();
    EXPECT_TRUE(plain.base->calls().empty());

    Fixture unloading(std::make_shared<UnloadingEmbedder>());
    auto gate = unloading.base->gate("documents:d0");
    auto holder = spawn([&] { unloading.embedder->embedDocuments(documents(1)); });
    gate->entered.wait();
    auto unload = spawn([&] { unloading.embedder->unloadVision(); });
    unloading.waitForQueue(1);
    // The query arrives after the unload but runs before it, which shows that unloading waits at
    // indexing priority.
    auto query = spawn([&] { unloading.embedder->embedQueries({"q"}); });
    unloading.waitForQueue(2);
    gate->open.count_down();
    holder.value();
    unload.value();
    query.value();
    EXPECT_EQ(unloading.base->calls(), (std::vector<std::string>{"documents:d0", "queries:q", "unload"}));

    // A cancelled unload reports nothing.
    unloading.scheduler->acquire(EmbeddingScheduler::Priority::indexing);
    auto cancelled = spawn([&] { unloading.embedder->unloadVision(); });
    unloading.waitForQueue(1);
    cancelled.cancel();
    EXPECT_NO_THROW(cancelled.value());
    unloading.scheduler->release();
    // Still the three calls from before: the cancelled unload never reached the model.
    EXPECT_EQ(unloading.base->calls().size(), 3u);
}

// Each model call with the class of the thread it ran on and the nice value the kernel gives that thread.
class ThreadRecordingEmbedder final : public RecordingEmbedder, public UnloadsVision {
  public:
    struct Call {
        std::string kind;
        ThreadClass threadClass;
        int nice;
    };

    std::vector<std::vector<float>> embedQueries(const std::vector<std::string>& queries) const override {
        record("queries");
        return vectors(queries.size());
    }
    std::vector<std::vector<float>> embedDocuments(
        const std::vector<EmbeddingDocument>& documents) const override {
        record("documents");
        return vectors(documents.size());
    }
    std::vector<std::vector<float>> embedPassages(
        const std::vector<EmbeddingDocument>& passages) const override {
        record("passages");
        return vectors(passages.size());
    }
    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override {
        record("images");
        return vectors(images.size());
    }
    void unloadVision() const noexcept override { record("unload"); }

    // Returns a copy made under the lock, so the caller can go through it while other threads may
    // still record.
    std::vector<Call> threadCalls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void record(std::string kind) const {
        // Calls arrive on different threads, so the list needs the lock.
        std::lock_guard lock(mutex_);
        // On Linux the nice value belongs to the thread, and passing a thread id with PRIO_PROCESS
        // reads that thread's value.
        calls_.push_back({std::move(kind), currentThreadClass(),
                          ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()))});
    }

    mutable std::mutex mutex_;
    mutable std::vector<Call> calls_;  // guarded by mutex_
};

// Indexing work runs on background threads and interactive work on normal ones, whichever thread asks.
TEST(ScheduledEmbedder, EachTurnRunsOnAThreadOfItsPrioritysClass) {
    const int processNice = ::getpriority(PRIO_PROCESS, 0);
    // An ordinary thread can raise its nice value but not lower it. If the whole process already
    // runs at a higher value than the background setting, background threads stay at the process's
    // value, hence the maximum.
    const int backgroundNice = std::max(processNice, threadSettings(ThreadClass::background)->nice);
    auto base = std::make_shared<ThreadRecordingEmbedder>();
    Fixture f(base);
    auto everyKind = [&] {
        f.embedder->embedQueries({"q"});
        // Nine documents make a slice of 8 and one of 1, which accounts for the two "documents"
        // entries in the expected list.
        f.embedder->embedDocuments(documents(9));  // two turns
        f.embedder->embedPassages({{"t", "p"}});
        f.embedder->embedImages({picture(1, 1)});
        f.embedder->prepareImage(picture(2, 2)).vector();
        f.embedder->unloadVision();
    };
    everyKind();
    // Repeats the same calls from a background thread. The expected classes do not change, so an
    // interactive call is not slowed down by the thread that makes it.
    spawn(everyKind, JobOptions{.threadClass = ThreadClass::background}).value();

    const std::vector<std::pair<std::string, ThreadClass>> expected = {
        {"queries", ThreadClass::normal},       {"documents", ThreadClass::background},
        {"documents", ThreadClass::background}, {"passages", ThreadClass::normal},
        {"images", ThreadClass::background},    {"images", ThreadClass::background},
        {"unload", ThreadClass::background}};
    const auto calls = base->threadCalls();
    ASSERT_EQ(calls.size(), 2 * expected.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        // The seven expected entries apply to both rounds: call 7 starts the second and is
        // compared with entry 0 again.
        const auto& [kind, threadClass] = expected[i % expected.size()];
        SCOPED_TRACE(testing::Message() << "call " << i << ": " << kind);
        EXPECT_EQ(calls[i].kind, kind);
        EXPECT_EQ(calls[i].threadClass, threadClass);
        EXPECT_EQ(calls[i].nice, threadClass == ThreadClass::background ? backgroundNice : processNice);
    }
}

// A picture model whose pass runs in six steps (runStep), recording the class and nice value of each step's
// thread; steps 1 and 3 wait until the test opens their gate.
class SteppedPictureEmbedder final : public RecordingEmbedder {
  public:
    static constexpr int steps = 6;

    std::vector<std::vector<float>> embedImages(const std::vector<Picture>& images) const override {
        for (int step = 0; step < steps; ++step) {
            // Each step is handed over separately, so the thread class can change between steps
            // but not in the middle of one.
            runStep([&] {
                {
                    // The inner block frees the lock before the step waits at its gate, so the
                    // records stay readable while the pass is parked.
                    std::lock_guard lock(mutex_);
                    stepThreads_.push_back({currentThreadClass(), ::getpriority(PRIO_PROCESS, 0)});
                }
                if (step == 1 || step == 3) {
                    // Integer division maps step 1 to gate 0 and step 3 to gate 1. The first latch
                    // tells the test that the step is running, and the second holds it there.
                    gates[step / 2].entered.count_down();
                    gates[step / 2].open.wait();
                }
            });
        }
        return vectors(images.size());
    }

    std::vector<std::pair<ThreadClass, int>> stepThreads() const {
        std::lock_guard lock(mutex_);
        return stepThreads_;
    }

    // Mutable because embedImages is const but has to count the latches down.
    mutable Gate gates[2];

  private:
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<ThreadClass, int>> stepThreads_;  // guarded by mutex_
};

// While a typed search waits for a picture's turn, the steps of the picture's pass that begin meanwhile run
// at the normal priority; once it no longer waits, they run in the background again.
TEST(ScheduledEmbedder, AnIndexingTurnThatAnInteractiveRequestWaitsForRunsItsStepsAtTheNormalPriority) {
    const int processNice = ::getpriority(PRIO_PROCESS, 0);
    const int backgroundNice = std::max(processNice, threadSettings(ThreadClass::background)->nice);
    auto base = std::make_shared<SteppedPictureEmbedder>();
    Fixture f(base);
    auto picturing = spawn([&] { return f.embedder->embedImages({picture(4, 4)}); });

    base->gates[0].entered.wait();
    auto search = spawn([&] { return f.embedder->embedQueries({"q"}); });
    // The search must be in the queue before step 1 is let go, or step 2 could begin without
    // anyone waiting and stay in the background.
    f.waitForQueue(1);
    base->gates[0].open.count_down();

    base->gates[1].entered.wait();
    search.cancel();  // the search is given up before the turn ends
    // Step 4 starts as soon as the gate opens, so the cancelled search must have left the queue by
    // then.
    f.waitForQueue(0);
    EXPECT_THROW(search.value(), CancellationError);
    base->gates[1].open.count_down();
    picturing.value();

    const auto steps = base->stepThreads();
    ASSERT_EQ(steps.size(), 6u);
    // Steps 0 and 1 begin before the search arrives. It waits while 2 and 3 begin, and it is gone
    // before 4 and 5. Step 1 stays in the background although the search arrives during it,
    // because the class is settled when a step begins.
    const ThreadClass expected[] = {ThreadClass::background, ThreadClass::background,
                                    ThreadClass::normal,     ThreadClass::normal,
                                    ThreadClass::background, ThreadClass::background};
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i);
        EXPECT_EQ(steps[i].first, expected[i]);
        EXPECT_EQ(steps[i].second, expected[i] == ThreadClass::background ? backgroundNice : processNice);
    }
}

}  // namespace
}  // namespace nimbret
