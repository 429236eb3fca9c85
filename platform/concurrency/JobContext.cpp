/*
 * Keeps one context per thread in a thread_local that scopes swap in and out and the cancellation
 * checks read.
 */
#include "platform/concurrency/JobContext.h"

#include "platform/concurrency/CancellationError.h"

namespace nimbret {

namespace {
thread_local JobContext currentContext;
}

const JobContext& JobContext::current() {
    return currentContext;
}

JobContextScope::JobContextScope(JobContext context)
    : previous_(std::exchange(currentContext, std::move(context))) {}

JobContextScope::~JobContextScope() {
    // Assigns into the same object, so a reference obtained from current() sees the restored
    // context.
    currentContext = std::move(previous_);
}

bool isCancelled() {
    return currentContext.stopToken.stop_requested();
}

void checkCancellation() {
    if (isCancelled()) throw CancellationError();
}

}  // namespace nimbret
