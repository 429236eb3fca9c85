/*
 * Turns a method name into a known engine method, or answers with an error at once, then moves the
 * payload and reply into a job that routes the call through the host. The job holds its own
 * reference to the host, so it doesn't depend on this object outliving the call.
 */
#include "engine/EngineService.h"

#include <utility>

#include "engine/ErrorDescription.h"
#include "platform/concurrency/Job.h"

namespace nimbret {

EngineService::EngineService(std::shared_ptr<EngineHost> host) : host_(std::move(host)) {}

void EngineService::call(std::string method, std::vector<std::uint8_t> payload, Reply reply) {
    const auto known = engineMethod(method);
    if (!known) {
        reply(std::nullopt, "Unknown method " + method);
        return;
    }
    // Every path of the job ends in exactly one reply, whatever the host throws.
    spawn([host = host_, method = *known, payload = std::move(payload), reply = std::move(reply)]() mutable {
        // Declared outside the try so that the success reply can follow it: if that reply threw
        // inside, the catch would reply a second time.
        std::vector<std::uint8_t> data;
        try {
            data = host->route(method, std::move(payload));
        } catch (...) {
            reply(std::nullopt, errorDescription(std::current_exception()));
            return;
        }
        reply(std::move(data), std::nullopt);
    });
}

void EngineService::receive(std::string method, ipc::Bytes payload, ipc::ReplyHandle reply) {
    call(std::move(method), std::move(payload),
         [reply](std::optional<std::vector<std::uint8_t>> data, std::optional<std::string> error) mutable {
             reply.send(std::move(data), std::move(error));
         });
}

}  // namespace nimbret
