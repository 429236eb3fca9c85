#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace nimbret {

// The model download service's interface, the same on both sides of the connection: the service exports an
// implementation (through ModelDownloadXPCExport) and a client calls it through a ModelDownloadXPCProxy.
// Every reply is the JSON of a ModelDownloadStatus; none is an error.
class ModelDownloadXPC {
  public:
    // Takes the reply data, which is always present. Called exactly once per call, from any thread.
    using Reply = std::function<void(std::vector<std::uint8_t> data)>;

    // The methods' names on the wire.
    static constexpr std::string_view statusMethod = "statusWithReply:";
    static constexpr std::string_view startMethod = "startWithReply:";
    static constexpr std::string_view retryMethod = "retryWithReply:";

    virtual ~ModelDownloadXPC() = default;

    // The installer's status.
    virtual void statusWithReply(Reply reply) = 0;
    // Starts the installation unless one runs, or the model is installed or failed; replies the status.
    virtual void startWithReply(Reply reply) = 0;
    // As startWithReply, also after a failure.
    virtual void retryWithReply(Reply reply) = 0;
};

}  // namespace nimbret
