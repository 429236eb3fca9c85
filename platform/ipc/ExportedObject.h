#pragma once

#include <string>

#include "platform/ipc/Message.h"
#include "platform/ipc/ReplyHandle.h"

namespace nimbret::ipc {

// The object a connection exports: it receives the peer's calls. An interface adapter (one per service
// interface) turns the method name and payload into a call of the interface's own method.
class ExportedObject {
  public:
    virtual ~ExportedObject() = default;

    // One call from the peer, delivered on the connection's own thread, one at a time in arrival order, so it
    // must return promptly and leave long work to a job. Answer through `reply` exactly once, now or later,
    // from any thread (a handle released unanswered answers with an error by itself). An exception escaping
    // here answers the call with its what() as the error text, unless the call was answered already.
    virtual void receive(std::string method, Bytes payload, ReplyHandle reply) = 0;
};

}  // namespace nimbret::ipc
