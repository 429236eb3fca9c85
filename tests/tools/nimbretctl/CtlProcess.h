#pragma once

#include <stdlib.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/Paths.h"
#include "support/ProgramRun.h"
#include "support/TemporaryFolder.h"

namespace nimbret::ctl::testsupport {

// What one run of nimbretctl did.
using CtlRun = nimbret::testsupport::ProgramRun;

// Gives the runs of nimbretctl a configuration folder of their own for its life (XDG_CONFIG_HOME), where
// they keep the settings they last sent; the previous value comes back at its end.
class ScopedConfigHome {
  public:
    ScopedConfigHome() {
        if (const char* value = ::getenv("XDG_CONFIG_HOME")) saved_ = value;
        ::setenv("XDG_CONFIG_HOME", folder_.path().c_str(), 1);
    }
    ~ScopedConfigHome() {
        if (saved_) {
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    ScopedConfigHome(const ScopedConfigHome&) = delete;
    ScopedConfigHome& operator=(const ScopedConfigHome&) = delete;

    // The settings file nimbretctl keeps there.
    std::filesystem::path settingsFile() const { return folder_.path() / "nimbretctl" / "settings.json"; }

  private:
    nimbret::testsupport::TemporaryFolder folder_;
    std::optional<std::string> saved_;
};

// Runs `executable` (by default the nimbretctl beside the test binary) with `arguments`, `input` on its
// standard input and this process's environment with `environment` laid over it.
inline CtlRun runCtl(const std::vector<std::string>& arguments, const std::string& input = "",
                     const std::map<std::string, std::string>& environment = {},
                     std::filesystem::path executable = files::executableDirectory() / "nimbretctl") {
    return nimbret::testsupport::runProgram(executable, arguments, input, environment);
}

}  // namespace nimbret::ctl::testsupport
