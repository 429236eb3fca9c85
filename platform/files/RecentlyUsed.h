#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/foundation/Date.h"

namespace nimbret::files {

// Local file paths and the dates they were last used.
using LastUsedDates = std::unordered_map<std::string, Date>;

// The dates held by an XBEL document, the desktop's record of recently used files:
//     <xbel version="1.0"><bookmark href="file:///home/a/x.pdf" modified="2024-05-01T10:00:00.5Z"
//                                   visited="2024-05-02T09:00:00Z"/>...</xbel>
// Each `bookmark` child of the `xbel` root whose `href` is a local file URL ("file:///…" or
// "file://localhost/…") gives its percent-decoded path with the later of its `visited` and `modified` times
// that parse (parseTimestamp); a path named twice keeps its latest date. Bookmarks of other schemes or hosts,
// or without a usable time, give nothing. A document that is not well-formed XML, has another root, or
// declares entities gives an empty map. Never loads anything from the network or another file; never throws.
LastUsedDates parseRecentlyUsed(std::string_view xbel);

// An ISO 8601 date and time as XBEL files write it: "YYYY-MM-DDTHH:MM:SS", an optional fraction of a second
// (".123456"), then "Z", a "+HH:MM"/"-HH:MM" offset or nothing (UTC). Nothing for any other text or for a
// field out of range.
std::optional<Date> parseTimestamp(std::string_view text);

// The last-used dates of one XBEL file, read again only when the file changes (its modification time, size or
// file number). Safe for concurrent use.
class RecentlyUsed {
  public:
    explicit RecentlyUsed(std::filesystem::path bookmarkFile);

    // $XDG_DATA_HOME/recently-used.xbel when XDG_DATA_HOME is an absolute path, else
    // <real home>/.local/share/recently-used.xbel.
    static std::filesystem::path defaultBookmarkFile();

    // The one instance over defaultBookmarkFile() as it is at first use.
    static RecentlyUsed& shared();

    // The last-used date of the file at `path` (compared as the exact text), or nothing when the bookmark
    // file, its entry for the path or the entry's time is missing or unreadable. Files larger than
    // `maximumFileSize` are not read.
    std::optional<Date> date(const std::string& path);

    static constexpr std::size_t maximumFileSize = 64u << 20;

  private:
    struct Stamp {
        std::optional<Date> modified;
        std::optional<std::int64_t> size;
        std::uint64_t fileNumber = 0;
        bool operator==(const Stamp&) const = default;
    };

    std::filesystem::path file_;
    std::mutex mutex_;
    std::optional<Stamp> stamp_;                  // guarded by mutex_
    std::shared_ptr<const LastUsedDates> dates_;  // guarded by mutex_
};

}  // namespace nimbret::files
