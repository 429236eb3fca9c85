/*
 * Decides which folders are entered and which files become items. Construction fixes the roots
 * (home and the includes) and the resolved folders that count as within reach; the later checks
 * only read them. Folders are judged by name, settings and contents, files by name and metadata.
 * For a single path, the checks climb from parent to parent until they meet a root, so a rule that
 * stops one folder also stops what lies below it.
 */
#include "NimbretCore/indexing/FileScanner.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>

#include "NimbretCore/indexing/DocumentFormat.h"
#include "NimbretCore/indexing/FileNames.h"
#include "NimbretCore/store/ItemSignature.h"
#include "platform/files/FileError.h"
#include "platform/files/Paths.h"
#include "platform/text/CaseMapping.h"

namespace nimbret {

namespace {

using NameSet = std::set<std::string, std::less<>>;

// Folders and files with these exact names are not entered anywhere unless included.
const NameSet& skippedFolderNames() {
    // clang-format off
    static const NameSet names{
        "Library", "Applications", "Music", "Movies", "node_modules", "bower_components", "DerivedData",
        "build", "Build", "dist", "target", "out", "venv", "env", "__pycache__", "site-packages", "Pods",
        "Carthage", "vendor", "go", "Caches", "cache", "tmp", "temp", "Logs", "logs", "jspm_packages",
        "elm-stuff", "_build", "deps", "obj", "bin", "third_party", "third-party", "coverage", "htmlcov",
        "__MACOSX", "bazel-out", "cmake-build-debug", "cmake-build-release"};
    // clang-format on
    return names;
}

// Entries directly inside the home folder that are entered only when included.
const NameSet& homeFolderNames() {
    // All but "Public" are in the general list too; a folder called Public deeper down is not held
    // back by its name.
    static const NameSet names{"Library", "Applications", "Public", "Music", "Movies"};
    return names;
}

// Work folders of coding assistants, relative to the home folder.
constexpr std::array<std::string_view, 4> agentWorkspaces{"conductor", "Documents/Codex", "Documents/Claude",
                                                          "Documents/Cursor"};

// File names without their last extension, lower-cased, that mark licences, change logs and the like.
const NameSet& boilerplateNames() {
    // clang-format off
    static const NameSet names{
        "license", "licence", "copying", "notice", "notices", "changelog", "changes", "history", "authors",
        "contributors", "third_party_notices", "thirdpartynotices", "code_of_conduct", "security",
        "contributing", "patents"};
    // clang-format on
    return names;
}

// Whether anything exists at `path`, links followed; a path that cannot be examined does not exist.
bool exists(const std::string& path) {
    // An entry that cannot be examined counts as absent, so an unreadable ".git" does not make its
    // folder a repository for shouldVisit.
    try {
        return files::system().status(path).exists();
    } catch (const files::FileError&) {
        return false;
    }
}

// `path` with its symbolic links, "." and ".." resolved as far as it exists and the rest taken as it stands;
// nothing when its existing part cannot be resolved.
std::optional<std::string> resolved(std::string_view path) {
    std::error_code error;
    // The error-code overload reports a failed resolution here instead of throwing, and the
    // callers then treat the folder as out of reach.
    std::filesystem::path result = std::filesystem::weakly_canonical(std::filesystem::path(path), error);
    if (error || result.empty()) return std::nullopt;
    std::string text = result.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// In bytes: 10 MiB, 2 MiB, 200 MiB and 40 MiB. A file of exactly the limit is still taken. The
// extractor also caps its picture and PDF reads with these, so a change here affects both scanning
// and reading.
constexpr std::int64_t documentSizeLimit = 10'485'760;
constexpr std::int64_t plainTextSizeLimit = 2'097'152;
constexpr std::int64_t pdfSizeLimit = 209'715'200;
constexpr std::int64_t imageSizeLimit = 41'943'040;
// A folder with more plain-text entries than this looks generated.
constexpr int generatedFolderThreshold = 150;

}  // namespace

FileScanner::FileScanner(SourceSettings settings, std::optional<std::string> home,
                         files::RemovableVolumes volumes)
    : settings_(std::move(settings)), volumes_(std::move(volumes)) {
    // A home handed in wins over the one in the settings, and that over the account's real home.
    home_ = home ? *home : settings_.homeOverride ? *settings_.homeOverride : realHome();
    roots_.push_back(home_);
    for (const auto& include : settings_.includes) {
        // An include equal to the home folder or to an earlier include adds no second root.
        if (std::find(roots_.begin(), roots_.end(), include) == roots_.end()) roots_.push_back(include);
    }
    // Includes are roots but do not extend the reach: one outside the home folder and the volume
    // folders stays a root whose files isWithinReach refuses. Links are resolved once, here, and a
    // folder that cannot be resolved is left out.
    std::vector<std::string_view> reachable{home_};
    reachable.insert(reachable.end(), volumes_.folders.begin(), volumes_.folders.end());
    for (std::string_view folder : reachable) {
        if (auto resolvedFolder = resolved(folder)) reach_.push_back(std::move(*resolvedFolder));
    }
}

std::string FileScanner::realHome() {
    return files::realHomeDirectory().string();
}

bool FileScanner::isExcluded(std::string_view path) const {
    return std::any_of(settings_.excludes.begin(), settings_.excludes.end(),
                       [&](const std::string& folder) { return filenames::liesIn(path, folder); });
}

// An include covers everything below it, so it also lifts the name rules of shouldVisit for its
// subfolders.
bool FileScanner::isIncluded(std::string_view path) const {
    return std::any_of(settings_.includes.begin(), settings_.includes.end(),
                       [&](const std::string& folder) { return filenames::liesIn(path, folder); });
}

bool FileScanner::isWithinReach(std::string_view path) const {
    // Comparing resolved paths stops a link from leading outside: a folder in the home folder that
    // links to /etc resolves to /etc and is refused.
    const std::optional<std::string> resolvedPath = resolved(path);
    return resolvedPath && std::any_of(reach_.begin(), reach_.end(), [&](const std::string& folder) {
               return filenames::liesIn(*resolvedPath, folder);
           });
}

bool FileScanner::isRoot(std::string_view path) const {
    // Roots are compared as exact text, with no links resolved, so both sides must be spelled
    // alike.
    return std::find(roots_.begin(), roots_.end(), path) != roots_.end();
}

const std::set<std::string, std::less<>>& FileScanner::documentExtensions() {
    static const NameSet extensions = [] {
        NameSet names;
        for (const DocumentType& type : documentTypes) names.emplace(type.extension);
        return names;
    }();
    return extensions;
}

const std::set<std::string, std::less<>>& FileScanner::pdfExtensions() {
    static const NameSet extensions{"pdf"};
    return extensions;
}

const std::set<std::string, std::less<>>& FileScanner::imageExtensions() {
    static const NameSet extensions{"png", "jpg", "jpeg", "heic", "heif", "tiff", "tif", "gif", "webp"};
    return extensions;
}

const std::set<std::string, std::less<>>& FileScanner::plainTextExtensions() {
    static const NameSet extensions = [] {
        NameSet names;
        for (const DocumentType& type : documentTypes) {
            // A type without a format still counts as a document, but not as plain text, and so
            // gets the larger size limit.
            if (type.format && isPlainText(*type.format)) names.emplace(type.extension);
        }
        return names;
    }();
    return extensions;
}

bool FileScanner::hasPlainTextExtension(std::string_view name) {
    return plainTextExtensions().contains(lowercased(filenames::extension(name)));
}

std::int64_t FileScanner::sizeLimit(ItemKind kind, bool plainText) {
    switch (kind) {
        case ItemKind::document:
            return plainText ? plainTextSizeLimit : documentSizeLimit;
        case ItemKind::pdf:
            return pdfSizeLimit;
        case ItemKind::image:
            return imageSizeLimit;
        default:
            // With a limit of 0, makeItem refuses any file of another kind, because it also
            // demands at least one byte.
            return 0;
    }
}

std::optional<ItemKind> FileScanner::kindForExtension(std::string_view extension) {
    auto lower = lowercased(extension);
    if (documentExtensions().contains(lower)) return ItemKind::document;
    if (pdfExtensions().contains(lower)) return ItemKind::pdf;
    if (imageExtensions().contains(lower)) return ItemKind::image;
    return std::nullopt;
}

std::optional<ItemKind> FileScanner::kindForPath(std::string_view path) {
    return kindForExtension(filenames::extension(filenames::lastComponent(path)));
}

std::string FileScanner::signature(const Item& item) {
    return contentSignature(item);
}

bool FileScanner::shouldVisit(std::string_view path, bool checksRepository) const {
    // Excludes come first and beat includes. The next test refuses a dot name even when it is
    // included; the climbs below look for a root before calling this, so a root with such a name
    // is not judged here.
    if (isExcluded(path)) return false;
    std::string_view name = filenames::lastComponent(path);
    if (name.starts_with('.')) return false;
    if (filenames::parent(path) == home_ && homeFolderNames().contains(name)) return isIncluded(path);
    if (skippedFolderNames().contains(name) && !isIncluded(path)) return false;
    for (auto workspace : agentWorkspaces) {
        // Matches exactly home + "/" + workspace without building the text: for /home/a and
        // "conductor" the length must be 7 + 1 + 9 = 17, so /home/a/src/conductor is left alone.
        if (path.size() == home_.size() + 1 + workspace.size() && path.starts_with(home_) &&
            path[home_.size()] == '/' && path.ends_with(workspace) && !isIncluded(path)) {
            return false;
        }
    }
    // Comes last because it is the one test that asks the file system. A ".git" of any type
    // counts, file or folder.
    if (checksRepository && exists(std::string(path) + "/.git")) return isIncluded(path);
    return true;
}

bool FileScanner::looksGenerated(std::string_view folder,
                                 const std::vector<files::DirectoryEntry>& entries) const {
    if (isIncluded(folder)) return false;
    int plainText = 0;
    for (const auto& entry : entries) {
        // Judged by entry names alone. 150 plain-text names are still accepted; the 151st ends the
        // count.
        if (hasPlainTextExtension(entry.name) && ++plainText > generatedFolderThreshold) return true;
    }
    return false;
}

std::optional<Item> FileScanner::makeItem(const std::string& path,
                                          const files::ResourceValues& values) const {
    auto kind = kindForPath(path);
    if (!kind || settings_.excludedKinds.contains(*kind)) return std::nullopt;
    std::string_view name = filenames::lastComponent(path);
    auto base = lowercased(filenames::withoutExtension(name));
    // The prefixes catch variants the set lacks, such as "LICENSE-MIT.txt", whose base is
    // "license-mit".
    if (boilerplateNames().contains(base) || base.starts_with("license") || base.starts_with("changelog")) {
        return std::nullopt;
    }
    bool plainText = hasPlainTextExtension(name);
    // An unknown size is refused like an empty file.
    if (!values.fileSize || *values.fileSize < 1 || *values.fileSize > sizeLimit(*kind, plainText)) {
        return std::nullopt;
    }
    if (isExcluded(path)) return std::nullopt;
    Item item;
    item.source = ItemSource::file;
    item.path = path;
    item.kind = *kind;
    item.title = std::string(name);
    item.size = *values.fileSize;
    item.created = values.creationDate.value_or(distantPast);
    item.modified = values.contentModificationDate.value_or(distantPast);
    // Only a cloud file that is not downloaded in its current version is metadata-only; Linux has none.
    item.metadataOnly = values.isUbiquitousItem && values.ubiquitousItemDownloadingStatus &&
                        *values.ubiquitousItemDownloadingStatus != files::DownloadingStatus::current;
    return item;
}

std::optional<Item> FileScanner::checkedItem(const std::string& path) const {
    auto kind = kindForPath(path);
    if (!kind || settings_.excludedKinds.contains(*kind) || isExcluded(path)) return std::nullopt;

    std::optional<std::string> root;
    // The nearest root ends the climb and is not judged itself. With /home/a/Library/notes as a
    // root, a file in it is accepted without Library ever being tested. The climb stops at "/" or
    // at an empty parent, and then no root was found.
    for (std::string_view current = filenames::parent(path); current.size() > 1;
         current = filenames::parent(current)) {
        if (isRoot(current)) {
            root = std::string(current);
            break;
        }
        if (!shouldVisit(current, true)) return std::nullopt;
    }
    if (!root || !isWithinReach(filenames::parent(path))) return std::nullopt;

    // The folder is listed only for plain-text files, the sole kind that the generated-folder rule
    // counts.
    if (hasPlainTextExtension(filenames::lastComponent(path))) {
        std::string folder(filenames::parent(path));
        try {
            if (looksGenerated(folder, files::DirectoryListing(folder).entries())) return std::nullopt;
        } catch (const files::FileError&) {
            // An unreadable parent does not decide; the file's own metadata does.
        }
    }

    files::ResourceValues values;
    try {
        values = files::resourceValues(path);
    } catch (const files::FileError& error) {
        // Other failures, such as a denied permission, go on to the caller, so they are not
        // mistaken for a deleted file.
        if (!error.isNoSuchFile()) throw;
        bool rootIsFolder = false;
        try {
            rootIsFolder = files::system().status(*root).isDirectory();
        } catch (const files::FileError&) {
        }
        // A missing file under a root that is still there is simply gone. When the root is
        // missing, cannot be examined or looks unmounted, the issue names the root, so the caller
        // can tell a lost volume from a deletion.
        if (rootIsFolder && !volumes_.looksUnmounted(*root)) return std::nullopt;
        throw FileScanIssue(*root, error);
    }
    if (!values.isRegularFile()) return std::nullopt;
    return makeItem(path, values);
}

std::optional<Item> FileScanner::item(const std::string& path) const {
    try {
        // Gives up the difference between a file that is no item and one that could not be
        // checked; callers that need it use checkedItem.
        return checkedItem(path);
    } catch (...) {
        return std::nullopt;
    }
}

bool FileScanner::acceptsDirectory(std::string_view path) const {
    if (isExcluded(path) || path.size() <= 1) return false;
    // Unlike the climb in checkedItem, this one starts at the path itself, so the folder's own
    // name is judged as well. A root is accepted before the package test and needs only to be
    // within reach.
    for (std::string_view current = path; current.size() > 1; current = filenames::parent(current)) {
        if (isRoot(current)) return isWithinReach(path);
        if (!shouldVisit(current, true)) return false;
        if (files::isPackage(std::string(current))) return false;
    }
    return false;
}

}  // namespace nimbret
