#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace nimbret {

// The engine service's identifier: the bundle prefix followed by ".nimbret.engine". It names the service's
// socket and container.
std::string engineServiceID();

// The engine service's interface, the same on both sides of the connection: the engine exports an
// implementation on every connection (its EngineService) and a client calls it through an EngineXPCProxy.
// It has one method; the method name inside it selects what the engine does.
class EngineXPC {
  public:
    // The answer to one call: data (JSON) on success, or no data and an error text on failure. A reply made
    // by the connection itself (the service ended, the call was too large, ...) has no data and an error
    // text.
    using Reply =
        std::function<void(std::optional<std::vector<std::uint8_t>> data, std::optional<std::string> error)>;

    virtual ~EngineXPC() = default;

    // Asks the engine to run `method` with its JSON `payload`. Returns at once; `reply` is called exactly
    // once, later or before returning, from any thread.
    virtual void call(std::string method, std::vector<std::uint8_t> payload, Reply reply) = 0;
};

}  // namespace nimbret
