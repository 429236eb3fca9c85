#pragma once

#include <optional>

#include "platform/system/UniqueFd.h"

namespace nimbret::ipc {

// The listening socket that a service manager handed to this process by socket activation: LISTEN_PID names
// this process and LISTEN_FDS counts at least one descriptor, starting at 3. The first one is taken when it
// is a listening Unix-domain stream socket; it is made close-on-exec, and LISTEN_PID, LISTEN_FDS and
// LISTEN_FDNAMES are removed from the environment so that child processes do not take it for theirs.
// Returns nothing when no socket was passed to this process; throws IpcError when one was passed but is not
// a listening Unix-domain stream socket. Requires: called once, before other threads read the environment.
std::optional<UniqueFd> takeActivatedSocket();

}  // namespace nimbret::ipc
