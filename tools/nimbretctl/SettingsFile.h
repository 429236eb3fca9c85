#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "NimbretCore/indexing/SourceSettings.h"

namespace nimbret::ctl {

// A settings file that can't be read or written. `what()` names the file and says what is wrong.
class SettingsFileError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// The source settings the user last set, kept by the command line: the engine holds its settings in memory
// only and starts each time from the defaults, so every connection to it begins by sending these.
//
// The file holds the settings' JSON object, whose keys are those of SourceSettings and nothing else.
class SettingsFile {
  public:
    explicit SettingsFile(std::filesystem::path path);

    // "nimbretctl/settings.json" under $XDG_CONFIG_HOME when that is an absolute path, else under
    // <real home>/.config.
    static std::filesystem::path defaultPath();

    const std::filesystem::path& path() const { return path_; }

    // The settings kept, or nothing when there is no file. Throws SettingsFileError when the file can't be
    // read or holds anything but settings.
    std::optional<SourceSettings> load() const;

    // Replaces the file's contents at once: a reader finds the old settings or the new ones, never a part,
    // also after a crash. Creates the folder (owner-only) when needed. Throws SettingsFileError.
    void save(const SourceSettings& settings) const;

  private:
    std::filesystem::path path_;
};

// The settings that `text` holds. Throws SettingsFileError with the reason (not naming a file) for text that
// is not a JSON object, a key that is no setting, or a value of the wrong type.
SourceSettings parseSettingsFile(std::string_view text);

}  // namespace nimbret::ctl
