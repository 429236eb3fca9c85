#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "NimbretCore/indexing/FileScanIssue.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "NimbretCore/records/Item.h"
#include "platform/files/DirectoryListing.h"
#include "platform/files/RemovableVolumes.h"
#include "platform/files/ResourceValues.h"

namespace nimbret {

// The file source: the scan roots of some source settings, which folders are entered, which files become
// items, and the file Item built from file-system metadata alone.
//
// A scanner is a plain value built from the settings in force; it keeps nothing between calls, never writes,
// never opens a file's content and never follows a symbolic link inside a root. Every member is safe to call
// from any thread; the static tables are built once on first use.
//
// Paths are compared as the exact texts given (no normalisation). A root under a removable-volume folder that
// is an empty folder and no mount point counts as a missing root (its disk is unmounted), like a root that
// vanished.
//
// Nothing outside the home folder and the mounted volumes is walked or made an item, links resolved
// (isWithinReach), whatever else the process may read: an included folder elsewhere is reported as a folder
// that cannot be read.
class FileScanner {
  public:
    // Called once for every accepted file. An exception it throws ends the scan and reaches scan's caller.
    using Visitor = std::function<void(const Item&)>;

    // `home` is the given folder when one is passed, else `settings.homeOverride` when set, else realHome().
    // `volumes` says where removable disks are mounted (tests give their own folders and mount list).
    explicit FileScanner(SourceSettings settings, std::optional<std::string> home = std::nullopt,
                         files::RemovableVolumes volumes = {});

    const SourceSettings& settings() const { return settings_; }
    const std::string& home() const { return home_; }

    // The user's real home folder (the user database's entry for the current user, else HOME).
    static std::string realHome();

    // `home` first, then each included folder in settings order, each path once.
    const std::vector<std::string>& roots() const { return roots_; }

    // Whether `path` equals an excluded (included) folder or lies under it ("/" after the folder; a folder
    // given with a trailing "/" behaves the same). An empty entry names no folder and covers nothing.
    bool isExcluded(std::string_view path) const;
    bool isIncluded(std::string_view path) const;

    // The item kind of a file name extension (without the dot), lower-cased first: document, pdf or image by
    // the extension sets, in that order; nothing for any other extension.
    static std::optional<ItemKind> kindForExtension(std::string_view extension);
    // The item kind of a path by the extension of its last component (filenames::extension: a name whose
    // only "." leads it, as ".jpg", has none).
    static std::optional<ItemKind> kindForPath(std::string_view path);

    // The largest file in bytes that becomes an item of `kind`: 10 MiB for documents, 2 MiB for plain-text
    // and web documents (`plainText`), 200 MiB for PDFs, 40 MiB for images; 0 for notes and messages.
    static std::int64_t sizeLimit(ItemKind kind, bool plainText);

    static const std::set<std::string, std::less<>>& documentExtensions();
    static const std::set<std::string, std::less<>>& pdfExtensions();
    static const std::set<std::string, std::less<>>& imageExtensions();
    // Plain-text and web extensions: a lower size limit and the generated-folder test apply to them.
    static const std::set<std::string, std::less<>>& plainTextExtensions();
    // Whether the file name's extension, lower-cased, is a plain-text one.
    static bool hasPlainTextExtension(std::string_view name);

    // The text the index keeps to see that a file changed: size, "-", whole Unix seconds of `modified`
    // (truncated toward zero; a date beyond the 64-bit range saturates, not-a-number gives 0), "-", and 1 for
    // metadata-only else 0. A 512-byte file modified 12.7 s after 1970 gives "512-12-0".
    static std::string signature(const Item& item);

    // The visit test of a folder (and, with the repository check off, of any listed entry): not excluded, no
    // name beginning with "."; a home-level Library, Applications, Public, Music or Movies only when
    // included; no skipped name (build, node_modules, ...) and no assistant workspace unless included; with
    // `checksRepository`, a folder holding ".git" only when included.
    bool shouldVisit(std::string_view path, bool checksRepository) const;

    // Whether `path`, its symbolic links resolved, is the home folder or lies under it, or lies under one of
    // the folders of the mounted volumes (`volumes.folders`, resolved too). A path whose existing part cannot
    // be resolved lies nowhere. Asks the file system.
    bool isWithinReach(std::string_view path) const;

    // Why `folder` can't replace the home folder, or nothing when it can: like an included folder it must
    // exist and lie, its links resolved, in the real home folder or under the folders of the mounted volumes.
    // Asks the file system.
    static std::optional<std::string> homeOverrideRefusal(const std::string& folder,
                                                          files::RemovableVolumes volumes = {});

    // Walks `folders` (all roots when absent) and calls `visitor` for every accepted file's item, in the file
    // system's listing order. A folder that lies under no root, under a folder the visit test refuses, or is
    // excluded, is skipped; "/" is never walked. No folder is walked twice: a root that an earlier walk of
    // the scan reached is not walked again, and a walk does not enter a root walked already; a root that a
    // walk reaches is walked as a root. Returns the issues met: a missing root (or an unmounted removable
    // volume's root), a folder beyond reach (isWithinReach; permissionDenied set) and every folder or entry
    // that cannot be read; a folder that vanishes during the walk gives none. Throws CancellationError when
    // the calling job is cancelled (checked before each folder, at the start of each folder's walk and
    // before each entry) and whatever `visitor` throws.
    std::vector<FileScanIssue> scan(const std::optional<std::vector<std::string>>& folders,
                                    const Visitor& visitor) const;

    // The item for the file at `path`, or nothing when it is no item or anything fails.
    std::optional<Item> item(const std::string& path) const;

    // The item for the file at `path`, or nothing when it is no item (no kind or an excluded kind, an
    // excluded path, under no root or under a refused folder, in a folder beyond reach (isWithinReach), in a
    // generated folder, gone, not a regular file, too large, boilerplate). Throws a FileScanIssue naming the
    // root when the file is gone because its whole root is gone (an unmounted volume), and files::FileError
    // for any other failure to read its metadata.
    std::optional<Item> checkedItem(const std::string& path) const;

    // Whether a changed folder lies under a root and may be scanned: not excluded, longer than "/", on the
    // way up from the folder a root is reached before a folder that fails the visit test, a package or "/",
    // and within reach (isWithinReach).
    bool acceptsDirectory(std::string_view path) const;

  private:
    // What one scan gathers as it walks.
    struct ScanState {
        const Visitor& visitor;
        std::vector<FileScanIssue> issues{};
        std::set<std::string, std::less<>> walkedRoots{};
    };

    void walk(const std::string& folder, bool isRoot, ScanState& scan) const;
    bool isRoot(std::string_view path) const;
    // The item of a file from its resource values, or nothing when the rules refuse it (kind, boilerplate
    // name, size limits, excluded path). Dates the file system does not report are the distant past.
    std::optional<Item> makeItem(const std::string& path, const files::ResourceValues& values) const;
    // Whether a folder's listing marks it as generated: not an included folder, and at least 151 entry names
    // with a plain-text extension. Such a folder contributes none of its plain-text files.
    bool looksGenerated(std::string_view folder, const std::vector<files::DirectoryEntry>& entries) const;

    SourceSettings settings_;
    std::string home_;
    std::vector<std::string> roots_;
    files::RemovableVolumes volumes_;
    // The home folder and the volume folders, resolved, without a trailing "/".
    std::vector<std::string> reach_;
};

}  // namespace nimbret
