#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/files/Paths.h"

namespace nimbret::testsupport {

// A fresh folder under the user's real home folder (the one the services' sandboxes know), removed with
// everything in it at the end of the scope.
class HomeFolder {
  public:
    HomeFolder() {
        std::string pattern = (files::realHomeDirectory() / ".nimbret-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder under the home folder");
        path_ = pattern;
    }
    ~HomeFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    HomeFolder(const HomeFolder&) = delete;
    HomeFolder& operator=(const HomeFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

}  // namespace nimbret::testsupport
