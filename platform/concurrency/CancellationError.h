#pragma once

#include <exception>

namespace nimbret {

// The standard error of work that stopped because its job was cancelled (superseded or stale work).
class CancellationError : public std::exception {
  public:
    const char* what() const noexcept override { return "The operation was cancelled."; }
};

}  // namespace nimbret
