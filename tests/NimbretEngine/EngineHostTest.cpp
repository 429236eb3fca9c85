// The engine host: one load shared by every caller, "status" answered while there is no engine, the
// settings of "settings" kept for the load, and a failed load reported and tried again.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "NimbretCore/embedding/ModelAssetError.h"
#include "NimbretCore/engine/EngineStatus.h"
#include "engine/EngineHost.h"
#include "platform/concurrency/Executor.h"
#include "platform/concurrency/Job.h"
#include "platform/json/Json.h"
#include "support/HomeFolder.h"
#include "support/WaitUntil.h"

namespace nimbret {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testsupport::waitUntil;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}
std::string text(const Bytes& data) {
    return std::string(data.begin(), data.end());
}

// Answers every call with the method's name and keeps what it was given.
class RecordingEngine : public HostedEngine {
  public:
    Bytes handle(EngineMethod method, const Bytes& payload) override {
        std::lock_guard lock(mutex_);
        handled_.emplace_back(method, text(payload));
        return bytes("handled " + std::string(rawValue(method)));
    }
    void shutdown() override { ++shutdowns; }

    std::vector<std::pair<EngineMethod, std::string>> handled() const {
        std::lock_guard lock(mutex_);
        return handled_;
    }
    std::atomic<int> shutdowns{0};

  private:
    mutable std::mutex mutex_;
    std::vector<std::pair<EngineMethod, std::string>> handled_;  // guarded by mutex_
};

// A loader whose loads wait until the test opens its gate, then succeed or fail as set. Its loads hold it,
// so a background load that outlives a test finds it still there.
class GatedLoader : public std::enable_shared_from_this<GatedLoader> {
  public:
    EngineHost::Loader loader() {
        return [self = shared_from_this()](const SourceSettings& settings) -> std::shared_ptr<HostedEngine> {
            std::unique_lock lock(self->mutex_);
            self->settings_.push_back(settings);
            ++self->started_;
            self->changed_.wait(lock, [&] { return self->open_; });
            if (self->failure_) throw ModelAssetError::missing();
            return self->engine;
        };
    }
    void open(bool failing = false) {
        std::lock_guard lock(mutex_);
        open_ = true;
        failure_ = failing;
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    int started() const {
        std::lock_guard lock(mutex_);
        return started_;
    }
    std::vector<SourceSettings> settings() const {
        std::lock_guard lock(mutex_);
        return settings_;
    }

    const std::shared_ptr<RecordingEngine> engine = std::make_shared<RecordingEngine>();

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;       // the gate opened
    bool open_ = false;                     // guarded by mutex_
    bool failure_ = false;                  // guarded by mutex_
    int started_ = 0;                       // guarded by mutex_
    std::vector<SourceSettings> settings_;  // guarded by mutex_
};

class EngineHostTest : public ::testing::Test {
  protected:
    ~EngineHostTest() override {
        // Lets every load and every call still waiting end before the loader goes.
        loader->open();
        for (auto& job : jobs) job.wait();
    }

    Job<Bytes> routeInJob(EngineMethod method, std::string payload = "{}") {
        auto job = spawn([host = host, method, payload] { return host->route(method, bytes(payload)); });
        jobs.push_back(job);
        return job;
    }

    static EngineStatus status(const Bytes& reply) { return json::decodeText<EngineStatus>(text(reply)); }

    std::shared_ptr<GatedLoader> loader = std::make_shared<GatedLoader>();
    std::shared_ptr<EngineHost> host = std::make_shared<EngineHost>(loader->loader());
    std::vector<Job<Bytes>> jobs;
};

const std::string kMissing = "The on-device model is still downloading.";

TEST_F(EngineHostTest, StatusIsAnsweredWhileTheEngineLoadsAndGoesToTheEngineOnceItIsLoaded) {
    const auto first = host->route(EngineMethod::status, {});
    EXPECT_EQ(status(first), EngineStatus{});
    EXPECT_EQ(text(first).find("\"error\""), std::string::npos);
    ASSERT_TRUE(waitUntil([&] { return loader->started() == 1; }));
    EXPECT_EQ(loader->settings()[0], SourceSettings{});

    // A second status during the load joins it rather than starting another.
    EXPECT_EQ(status(host->route(EngineMethod::status, {})), EngineStatus{});
    loader->open();
    ASSERT_TRUE(
        waitUntil([&] { return text(host->route(EngineMethod::status, bytes("x"))) == "handled status"; }));
    EXPECT_EQ(loader->started(), 1);
    EXPECT_EQ(loader->engine->handled().back(), std::make_pair(EngineMethod::status, std::string("x")));
}

TEST_F(EngineHostTest, StatusPollsDuringALoadHoldNoThread) {
    // A client polls "status" while the model loads: each reply comes at once, and none of them leaves a
    // thread behind waiting for the load (which, polled fast enough, took every thread of the pool and
    // left the load itself queued behind them).
    constexpr int kPolls = 200;
    for (int i = 0; i < kPolls; ++i) EXPECT_EQ(status(host->route(EngineMethod::status, {})), EngineStatus{});
    ASSERT_TRUE(waitUntil([&] { return loader->started() == 1; }));
    const std::size_t threads = Executor::shared(ThreadClass::normal).threadCount() +
                                Executor::shared(ThreadClass::background).threadCount();
    EXPECT_LT(threads, std::size_t{kPolls / 4}) << "the load runs on one thread; the polls hold none";
    EXPECT_EQ(loader->started(), 1);
}

TEST_F(EngineHostTest, AFailedLoadIsReportedByStatusAndToCallersAndTriedAgainByTheNextCall) {
    loader->open(/*failing=*/true);
    EXPECT_EQ(status(host->route(EngineMethod::status, {})).error, std::nullopt);
    // Each status starts another load, which fails as well.
    ASSERT_TRUE(waitUntil([&] { return status(host->route(EngineMethod::status, {})).error == kMissing; }));
    try {
        host->route(EngineMethod::search, bytes("{}"));
        ADD_FAILURE() << "the search went through without an engine";
    } catch (const std::exception& error) {
        EXPECT_EQ(error.what(), kMissing);
    }
    // The model is installed now. A call may still join a failing load that a status started; the next
    // call after it loads anew and succeeds.
    loader->open();
    ASSERT_TRUE(waitUntil([&] {
        try {
            return text(host->route(EngineMethod::stats, bytes("7"))) == "handled stats";
        } catch (const ModelAssetError&) {
            return false;
        }
    }));
    EXPECT_EQ(text(host->route(EngineMethod::status, {})), "handled status");
}

TEST_F(EngineHostTest, CallersThatArriveDuringALoadShareItsOutcome) {
    for (bool failing : {true, false}) {
        loader->close();
        const int before = loader->started();
        std::vector<Job<Bytes>> searches;
        for (int i = 0; i < 3; ++i) searches.push_back(routeInJob(EngineMethod::search));
        ASSERT_TRUE(waitUntil([&] { return loader->started() == before + 1; }));
        loader->open(failing);
        for (auto& search : searches) {
            if (failing) {
                // A caller that came only after the load failed starts one of its own, which fails alike.
                EXPECT_THROW(search.value(), ModelAssetError);
            } else {
                EXPECT_EQ(text(search.value()), "handled search");
            }
        }
        if (!failing) {
            EXPECT_EQ(loader->started(), before + 1) << "one load for the three calls";
        }
    }
    EXPECT_EQ(loader->engine->handled().size(), 3u);
}

TEST_F(EngineHostTest, TheSettingsOfTheFirstSettingsCallShapeTheEngineItLoads) {
    const testsupport::HomeFolder home;
    const std::string demo = json::encodeText(SourceSettings{.homeOverride = home.path().string()});
    auto first = routeInJob(EngineMethod::settings, demo);
    ASSERT_TRUE(waitUntil([&] { return loader->started() == 1; }));
    loader->open();
    EXPECT_EQ(text(first.value()), "handled settings");
    EXPECT_EQ(loader->settings()[0].homeOverride, home.path().string());

    // Later settings reach the engine that exists; nothing is loaded again.
    EXPECT_EQ(text(host->route(EngineMethod::settings, bytes("{}"))), "handled settings");
    EXPECT_EQ(loader->started(), 1);
    const auto handled = loader->engine->handled();
    ASSERT_EQ(handled.size(), 2u);
    EXPECT_EQ(handled[0].second, demo);
    EXPECT_EQ(handled[1].second, "{}");
}

TEST_F(EngineHostTest, AHomeFolderThatIsMissingOrOutOfReachIsRefusedBeforeAnythingChanges) {
    const testsupport::HomeFolder home;
    std::ofstream(home.path() / "plan.md") << "plan";
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/nonexistent/home", "The folder /nonexistent/home doesn't exist."},
        {(home.path() / "plan.md").string(), (home.path() / "plan.md").string() + " is not a folder."},
        {"/etc",
         "The folder /etc lies outside the home folder and the mounted volumes, where the engine "
         "reads nothing."},
    };
    for (const auto& [folder, refusal] : cases) {
        SCOPED_TRACE(folder);
        try {
            host->route(EngineMethod::settings,
                        bytes(json::encodeText(SourceSettings{.homeOverride = folder})));
            ADD_FAILURE() << "accepted";
        } catch (const std::invalid_argument& error) {
            EXPECT_EQ(error.what(), refusal);
        }
    }
    EXPECT_EQ(loader->started(), 0);
    // The load that follows has the defaults: nothing refused was kept.
    host->route(EngineMethod::status, {});
    ASSERT_TRUE(waitUntil([&] { return loader->started() == 1; }));
    EXPECT_EQ(loader->settings()[0], SourceSettings{});
}

TEST_F(EngineHostTest, SettingsThatDoNotDecodeLeaveThePendingOnesAndStillReachTheEngine) {
    // The first call's settings are kept; the second's payload is no settings.
    loader->open(/*failing=*/true);
    EXPECT_THROW(host->route(EngineMethod::settings, bytes(R"({"notes":false})")), ModelAssetError);
    loader->open();
    EXPECT_EQ(text(host->route(EngineMethod::settings, bytes("{not json"))), "handled settings");
    const auto loads = loader->settings();
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_FALSE(loads[0].notes);
    EXPECT_FALSE(loads[1].notes) << "the undecodable payload replaced the pending settings";
    EXPECT_EQ(loader->engine->handled().back().second, "{not json");
}

TEST_F(EngineHostTest, ShutdownReachesTheEngineOnlyOnceOneIsLoaded) {
    host->shutdown();
    EXPECT_EQ(loader->started(), 0);
    loader->open();
    host->engine();
    host->shutdown();
    EXPECT_EQ(loader->engine->shutdowns.load(), 1);
}

}  // namespace
}  // namespace nimbret
