#include "engine/EngineHost.h"

#include <exception>
#include <stdexcept>
#include <utility>

#include "NimbretCore/engine/EngineStatus.h"
#include "NimbretCore/indexing/FileScanner.h"
#include "engine/ErrorDescription.h"
#include "platform/json/Json.h"

namespace nimbret {

EngineHost::EngineHost(Loader load) : load_(std::move(load)) {}

std::shared_ptr<HostedEngine> EngineHost::engine() {
    LoadJob load;
    {
        std::lock_guard lock(mutex_);
        if (engine_) return engine_;
        load = startLoad();
    }
    return load.value();
}

EngineHost::LoadJob EngineHost::startLoad() {
    if (!loading_) {
        // The load records its outcome itself before it ends, so that whoever its end wakes (the caller
        // that started it or one that joined it) finds the engine or the error already in place.
        loading_ = spawn([host = shared_from_this(), settings = pendingSettings_.value_or(SourceSettings{})] {
            try {
                auto loaded = host->load_(settings);
                std::lock_guard lock(host->mutex_);
                host->engine_ = loaded;
                host->loadError_.reset();
                host->loading_ = LoadJob();
                return loaded;
            } catch (...) {
                std::lock_guard lock(host->mutex_);
                host->loadError_ = errorDescription(std::current_exception());
                host->loading_ = LoadJob();
                throw;
            }
        });
    }
    return loading_;
}

std::vector<std::uint8_t> EngineHost::route(EngineMethod method, std::vector<std::uint8_t> payload) {
    if (method == EngineMethod::status) {
        bool loaded = false;
        std::optional<std::string> lastError;
        {
            std::lock_guard lock(mutex_);
            loaded = engine_ != nullptr;
            // The error is that of the load before this call's, read before a new one can replace it.
            lastError = loadError_;
            // The load begins, or the running one goes on; nothing waits for it here, so a client that
            // polls the status holds no thread while a load runs.
            if (!loaded) startLoad();
        }
        if (!loaded) {
            EngineStatus status;
            status.error = std::move(lastError);
            const std::string text = json::encodeText(status);
            return std::vector<std::uint8_t>(text.begin(), text.end());
        }
    }
    if (method == EngineMethod::settings) {
        std::optional<SourceSettings> settings;
        try {
            settings = json::decodeText<SourceSettings>(
                std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
        } catch (const std::exception&) {
            // The engine decodes the payload again and fails the call with the decoder's error.
        }
        if (settings) {
            // A home folder the engine can't read is refused before anything changes, as an included folder
            // there would be reported.
            if (settings->homeOverride) {
                if (auto refusal = FileScanner::homeOverrideRefusal(*settings->homeOverride))
                    throw std::invalid_argument(*refusal);
            }
            std::lock_guard lock(mutex_);
            pendingSettings_ = std::move(*settings);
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
