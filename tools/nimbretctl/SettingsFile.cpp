/*
 * Loads and saves one settings object as a JSON file, turning failures into SettingsFileError
 * texts for the user. Loading reads the whole file, then parses it strictly; a missing file counts
 * as no settings rather than as an error. Saving writes a temporary file, syncs it and renames it
 * over the old one, in that order, so the old contents stay until the new ones are complete.
 */
#include "tools/nimbretctl/SettingsFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "platform/files/Paths.h"
#include "platform/json/Json.h"

namespace nimbret::ctl {

namespace {

// Far beyond any settings a person writes; a larger file is no settings file.
constexpr std::size_t maximumSize = 1 << 20;

std::string reason(int error) {
    return std::strerror(error);
}

// Closes the descriptor when it leaves scope.
struct Descriptor {
    // A failed open leaves -1 here, which the destructor skips. Don't copy an open one: both
    // copies would close the same number.
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// An empty file and a failure both return empty text, so callers must look at `error`: 0 on
// success, else an errno value.
std::string readAll(const std::filesystem::path& path, int& error) {
    Descriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) {
        error = errno;
        return {};
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(file.fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = errno;
            return {};
        }
        if (got == 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
        // Checked after each block, so an endless source stops the loop too. Exactly 1,048,576
        // bytes still pass; one more gives EFBIG.
        if (text.size() > maximumSize) {
            error = EFBIG;
            return {};
        }
    }
    error = 0;
    return text;
}

// On false, errno still holds the failed write's reason, which save reports.
bool writeAll(int fd, const std::string& text) {
    std::size_t written = 0;
    while (written < text.size()) {
        // A write may take only part: if 60 of 100 bytes go out, the next round sends the 40 from
        // offset 60.
        const ssize_t put = ::write(fd, text.data() + written, text.size() - written);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return false;
        written += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace

SourceSettings parseSettingsFile(std::string_view text) {
    try {
        const json::Json value = json::parse(text);
        if (!value.is_object()) throw SettingsFileError("it holds no settings object");
        // Keys are checked before decoding, so a single unknown one rejects the whole text.
        for (const auto& [key, member] : value.items()) {
            if (!json::Coder<SourceSettings>::isKey(key))
                throw SettingsFileError("\"" + key + "\" is no setting");
        }
        return json::decode<SourceSettings>(value);
    } catch (const json::DecodingError& error) {
        throw SettingsFileError(error.what());
    }
}

SettingsFile::SettingsFile(std::filesystem::path path) : path_(std::move(path)) {}

std::filesystem::path SettingsFile::defaultPath() {
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    // An empty or relative value falls back to the home folder; "/srv/conf" gives
    // "/srv/conf/nimbretctl/settings.json".
    const std::filesystem::path folder = configHome != nullptr && configHome[0] == '/'
                                             ? std::filesystem::path(configHome)
                                             : files::realHomeDirectory() / ".config";
    return folder / "nimbretctl" / "settings.json";
}

std::optional<SourceSettings> SettingsFile::load() const {
    int error = 0;
    const std::string text = readAll(path_, error);
    if (error == ENOENT) return std::nullopt;
    if (error != 0)
        throw SettingsFileError("Couldn't read the settings file " + path_.string() + ": " + reason(error) +
                                ".");
    try {
        return parseSettingsFile(text);
    } catch (const SettingsFileError& failure) {
        throw SettingsFileError("The settings file " + path_.string() + " is damaged (" + failure.what() +
                                "); correct it, or remove it and set the settings again.");
    }
}

void SettingsFile::save(const SourceSettings& settings) const {
    const std::filesystem::path folder = path_.parent_path();
    auto failure = [&](const std::string& what, int error) {
        return SettingsFileError("Couldn't save the settings in " + path_.string() + ": " + what + ": " +
                                 reason(error) + ".");
    };
    std::error_code created;
    std::filesystem::create_directories(folder, created);
    if (created) throw failure("creating its folder", created.value());
    ::chmod(folder.c_str(), 0700);

    // A new file in the same folder, renamed over the old one once its bytes are on the disk.
    std::string temporary = (folder / ".settings.json.XXXXXX").string();
    // mkostemp replaces the X's in `temporary` itself, so the later rename and unlink use the real
    // name.
    Descriptor file{::mkostemp(temporary.data(), O_CLOEXEC)};
    if (file.fd < 0) throw failure("creating a temporary file", errno);
    const std::string text = json::encodeText(settings) + "\n";
    if (!writeAll(file.fd, text) || ::fsync(file.fd) != 0) {
        // Kept before unlink, which may overwrite errno.
        const int error = errno;
        ::unlink(temporary.c_str());
        throw failure("writing", error);
    }
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        throw failure("replacing the file", error);
    }
    // The rename itself reaches the disk with the folder.
    Descriptor directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd >= 0) ::fsync(directory.fd);
}

}  // namespace nimbret::ctl
