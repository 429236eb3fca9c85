// The method gate: a name that is no method's is answered at once on the calling thread, every known call
// runs in a job of its own, and each call gets exactly one reply.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine/EngineService.h"
#include "support/WaitUntil.h"

namespace nimbret {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// Answers "status" with its payload reversed, throws for "stats", throws a non-standard value for "log",
// and holds "search" until released.
class ScriptedEngine : public HostedEngine {
  public:
    Bytes handle(EngineMethod method, const Bytes& payload) override {
        ++handled;
        switch (method) {
            case EngineMethod::stats:
                throw std::runtime_error("The journal database is locked.");
            case EngineMethod::log:
                throw 42;
            case EngineMethod::search:
                release.get_future().wait();
                return bytes("found");
            default:
                return Bytes(payload.rbegin(), payload.rend());
        }
    }
    void shutdown() override {}

    std::atomic<int> handled{0};
    std::promise<void> release;
};

// The gate in front of a host whose engine, the scripted one, is loaded already.
struct ScriptedService {
    ScriptedService() { host->engine(); }

    const std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    const std::shared_ptr<EngineHost> host =
        std::make_shared<EngineHost>([engine = engine](const SourceSettings&) { return engine; });
    EngineService service{host};
};

struct Replies {
    std::mutex mutex;
    std::vector<std::pair<std::optional<Bytes>, std::optional<std::string>>> received;  // guarded by mutex
    std::vector<std::thread::id> threads;                                               // guarded by mutex

    EngineXPC::Reply reply() {
        return [this](std::optional<Bytes> data, std::optional<std::string> error) {
            std::lock_guard lock(mutex);
            received.emplace_back(std::move(data), std::move(error));
            threads.push_back(std::this_thread::get_id());
        };
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return received.size();
    }
};

TEST(EngineService, UnknownNamesAreAnsweredAtOnceOnTheCallingThread) {
    ScriptedService scripted;
    auto& service = scripted.service;
    for (const std::string name :
         {"Status", " status", "", "status ", "deleteindex", "call:payload:reply:"}) {
        Replies replies;
        service.call(name, bytes("{}"), replies.reply());
        ASSERT_EQ(replies.count(), 1u) << name;
        EXPECT_EQ(replies.received[0].first, std::nullopt) << name;
        EXPECT_EQ(replies.received[0].second, "Unknown method " + name);
        EXPECT_EQ(replies.threads[0], std::this_thread::get_id());
    }
    EXPECT_EQ(scripted.engine->handled.load(), 0);
}

TEST(EngineService, AKnownCallRunsInAJobAndIsAnsweredOnceWithDataOrTheErrorText) {
    ScriptedService scripted;
    auto& service = scripted.service;
    struct Case {
        std::string method;
        Bytes payload;
        std::optional<Bytes> data;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases = {
        {"status", bytes("ab"), bytes("ba"), std::nullopt},
        // An empty payload is not the gate's business: it reaches the engine.
        {"settings", {}, Bytes{}, std::nullopt},
        {"stats", bytes("7"), std::nullopt, "The journal database is locked."},
        {"log", bytes("{}"), std::nullopt, "The operation couldn't be completed."},
    };
    for (const auto& c : cases) {
        Replies replies;
        service.call(c.method, c.payload, replies.reply());
        ASSERT_TRUE(testsupport::waitUntil([&] { return replies.count() == 1; })) << c.method;
        EXPECT_EQ(replies.received[0].first, c.data) << c.method;
        EXPECT_EQ(replies.received[0].second, c.error) << c.method;
        EXPECT_NE(replies.threads[0], std::this_thread::get_id()) << c.method;
        EXPECT_EQ(replies.count(), 1u) << c.method;
    }
}

TEST(EngineService, ACallNeverWaitsSoALaterCallMayBeAnsweredFirst) {
    ScriptedService scripted;
    auto& service = scripted.service;
    Replies replies;
    service.call("search", bytes("{}"), replies.reply());
    service.call("status", bytes("xy"), replies.reply());
    ASSERT_TRUE(testsupport::waitUntil([&] { return replies.count() == 1; }));
    EXPECT_EQ(replies.received[0].first, bytes("yx"));
    scripted.engine->release.set_value();
    ASSERT_TRUE(testsupport::waitUntil([&] { return replies.count() == 2; }));
    EXPECT_EQ(replies.received[1].first, bytes("found"));
}

}  // namespace
}  // namespace nimbret
