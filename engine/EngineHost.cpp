#include "engine/EngineHost.h"

#include <exception>
#include <utility>

#include "NimbretCore/engine/EngineStatus.h"
#include "engine/ErrorDescription.h"
#include "platform/json/Json.h"

namespace nimbret {

EngineHost::EngineHost(Loader load) : load_(std::move(load)) {}

std::shared_ptr<HostedEngine> EngineHost::engine() {
    LoadJob load;
    bool started = false;
    {
        std::lock_guard lock(mutex_);
        if (engine_) return engine_;
        if (!loading_) {
            // The job holds its own copies, so nothing of the host is touched outside the lock.
            loading_ = spawn([load = load_, settings = pendingSettings_.value_or(SourceSettings{})] {
                return load(settings);
            });
            started = true;
        }
        load = loading_;
    }
    std::shared_ptr<HostedEngine> loaded;
    try {
        loaded = load.value();
    } catch (...) {
        // Only the caller that started the load records its outcome; those who joined it only share it.
        if (started) {
            std::lock_guard lock(mutex_);
            loadError_ = errorDescription(std::current_exception());
            loading_ = LoadJob();
        }
        throw;
    }
    if (started) {
        std::lock_guard lock(mutex_);
        engine_ = loaded;
        loadError_.reset();
        loading_ = LoadJob();
    }
    return loaded;
}

std::vector<std::uint8_t> EngineHost::route(EngineMethod method, std::vector<std::uint8_t> payload) {
    if (method == EngineMethod::status) {
        bool loaded = false;
        std::optional<std::string> lastError;
        {
            // The error is that of the load before this call's, which the background job below can't
            // have replaced yet.
            std::lock_guard lock(mutex_);
            loaded = engine_ != nullptr;
            lastError = loadError_;
        }
        if (!loaded) {
            // The load begins, or the running one is joined, in the background; this reply doesn't wait.
            spawn([host = shared_from_this()] {
                try {
                    host->engine();
                } catch (...) {
                }
            });
            EngineStatus status;
            status.error = std::move(lastError);
            const std::string text = json::encodeText(status);
            return std::vector<std::uint8_t>(text.begin(), text.end());
        }
    }
    if (method == EngineMethod::settings) {
        try {
            auto settings = json::decodeText<SourceSettings>(
                std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
            std::lock_guard lock(mutex_);
            pendingSettings_ = std::move(settings);
        } catch (const std::exception&) {
            // The engine decodes the payload again and fails the call with the decoder's error.
        }
    }
    return engine()->handle(method, payload);
}

void EngineHost::shutdown() {
    std::shared_ptr<HostedEngine> engine;
    {
        std::lock_guard lock(mutex_);
        engine = engine_;
    }
    if (engine) engine->shutdown();
}

}  // namespace nimbret
