#include "engine/EngineService.h"

#include <utility>

#include "engine/ErrorDescription.h"
#include "platform/concurrency/Job.h"

namespace nimbret {

EngineService::EngineService(std::shared_ptr<CallRouting> routing) : routing_(std::move(routing)) {}

void EngineService::call(std::string method, std::vector<std::uint8_t> payload, Reply reply) {
    const auto known = engineMethod(method);
    if (!known) {
        reply(std::nullopt, "Unknown method " + method);
        return;
    }
    // Every path of the job ends in exactly one reply, whatever the routing throws.
    spawn([routing = routing_, method = *known, payload = std::move(payload),
           reply = std::move(reply)]() mutable {
        std::vector<std::uint8_t> data;
        try {
            data = routing->route(method, std::move(payload));
        } catch (...) {
            reply(std::nullopt, errorDescription(std::current_exception()));
            return;
        }
        reply(std::move(data), std::nullopt);
    });
}

}  // namespace nimbret
