#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

#include "support/TemporaryFolder.h"

namespace nimbret::ipc::testsupport {

// Points XDG_RUNTIME_DIR at a fresh temporary folder for the scope, so sockets and lock files of a test stay
// apart from every other test's and from real services'.
class ScopedRuntimeDirectory {
  public:
    ScopedRuntimeDirectory() {
        if (const char* value = ::getenv("XDG_RUNTIME_DIR")) saved_ = value;
        ::setenv("XDG_RUNTIME_DIR", folder_.path().c_str(), 1);
    }
    ~ScopedRuntimeDirectory() {
        if (saved_) {
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_RUNTIME_DIR");
        }
    }
    ScopedRuntimeDirectory(const ScopedRuntimeDirectory&) = delete;
    ScopedRuntimeDirectory& operator=(const ScopedRuntimeDirectory&) = delete;

    const std::filesystem::path& path() const { return folder_.path(); }

  private:
    nimbret::testsupport::TemporaryFolder folder_;
    std::optional<std::string> saved_;
};

}  // namespace nimbret::ipc::testsupport
