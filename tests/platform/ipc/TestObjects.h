#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/ipc/Connection.h"
#include "platform/ipc/ExportedObject.h"
#include "platform/system/UniqueFd.h"

namespace nimbret::ipc::testsupport {

inline Bytes bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// An exported object whose behaviour is chosen by the method name:
//   "echo" answers the payload; "fail" answers the payload as an error text; "neither" answers nothing at
//   all (no data, no error); "twice" answers twice; "drop" releases its handle unanswered; "throw" throws;
//   "later" keeps its handle for the test to answer; "huge" answers more than a frame holds; "pid" answers
//   this process's id.
class ScriptedObject : public ExportedObject {
  public:
    void receive(std::string method, Bytes payload, ReplyHandle reply) override {
        ++received;
        if (method == "echo") {
            reply.succeed(std::move(payload));
        } else if (method == "fail") {
            reply.fail(std::string(payload.begin(), payload.end()));
        } else if (method == "neither") {
            reply.send(std::nullopt, std::nullopt);
        } else if (method == "twice") {
            reply.succeed(bytes("first"));
            reply.fail("second");
        } else if (method == "throw") {
            throw std::runtime_error("thrown while receiving");
        } else if (method == "later") {
            std::lock_guard lock(mutex);
            kept.push_back(reply);
        } else if (method == "huge") {
            reply.succeed(Bytes(kMaxFrameBytes, 2));
        } else if (method == "pid") {
            reply.succeed(bytes(std::to_string(::getpid())));
        }
        // "drop" and anything else: the handle ends here unanswered.
    }

    std::vector<ReplyHandle> takeKept() {
        std::lock_guard lock(mutex);
        return std::exchange(kept, {});
    }

    std::atomic<int> received{0};
    std::mutex mutex;
    std::vector<ReplyHandle> kept;  // guarded by mutex
};

// The two ends of a socket pair.
struct SocketPair {
    UniqueFd a, b;
    SocketPair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            throw std::runtime_error("socketpair");
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
};

// Reads until the peer closes; returns everything read.
inline Bytes readToEnd(int fd) {
    Bytes all;
    std::uint8_t buffer[4096];
    for (;;) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) return all;
        all.insert(all.end(), buffer, buffer + got);
    }
}

}  // namespace nimbret::ipc::testsupport
