#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "NimbretCore/engine/EngineMethod.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "engine/HostedEngine.h"
#include "platform/concurrency/Job.h"

namespace nimbret {

// The one owner of the service's engine. The engine does not exist when the service starts: the first call
// that needs it loads it, every caller that arrives during that load shares its outcome, and a failed load
// leaves its error for "status" to report and is tried again by the next call that needs the engine. The host
// also keeps the settings of the latest "settings" call whose payload decoded, so that the first settings
// call shapes the engine it causes to be loaded. Once loaded, the engine is kept until the process ends.
//
// Owned through std::shared_ptr (the jobs it starts hold it). Safe for concurrent use: the fields sit behind
// one mutex, which is never held while a load or a call runs.
class EngineHost final : public std::enable_shared_from_this<EngineHost> {
  public:
    // Builds and starts an engine with the given settings, or throws why it can't (EngineLoader::load in the
    // service). Runs in a job of its own, outside the host's lock.
    using Loader = std::function<std::shared_ptr<HostedEngine>(const SourceSettings& settings)>;

    explicit EngineHost(Loader load);

    // The engine, loading it first when there is none: joins the load that runs, or starts one with the
    // pending settings (the defaults when no "settings" call stored any). Rethrows the load's error; every
    // caller of one load gets the same engine or the same error.
    std::shared_ptr<HostedEngine> engine();

    // The reply data of `method` called with `payload`, or a thrown error whose what() is the reply's error
    // text; the method gate's route for every known call. Runs in the call's own job and may block there for
    // as long as the work takes:
    // - "status" without an engine starts a load in the background (or lets a running one be) and answers
    //   at once with the default EngineStatus, whose error is the last load's error if it failed;
    // - "settings" first stores its settings as the pending ones when the payload decodes (a payload that
    //   doesn't leaves them as they are; the engine reports its error);
    // - everything else, and those two once past that, waits for the engine and returns its handle().
    std::vector<std::uint8_t> route(EngineMethod method, std::vector<std::uint8_t> payload);

    // Shuts the engine down when one is loaded (HostedEngine::shutdown); a load still running is left to be
    // cut off with the process. For the end of the process on request.
    void shutdown();

  private:
    using LoadJob = Job<std::shared_ptr<HostedEngine>>;

    // The running load, or a new one with the pending settings; requires mutex_ held and no engine. The load
    // records its own outcome, so nobody needs to wait for it.
    LoadJob startLoad();

    const Loader load_;
    mutable std::mutex mutex_;
    std::shared_ptr<HostedEngine> engine_;           // guarded by mutex_; set once, never replaced
    LoadJob loading_;                                // guarded by mutex_; present exactly while a load runs
    std::optional<SourceSettings> pendingSettings_;  // guarded by mutex_
    std::optional<std::string> loadError_;           // guarded by mutex_
};

}  // namespace nimbret
