#include "NimbretCore/indexing/FileScanner.h"

#include <filesystem>
#include <system_error>

#include "NimbretCore/indexing/FileNames.h"
#include "platform/concurrency/JobContext.h"
#include "platform/files/FileError.h"

namespace nimbret {

std::vector<FileScanIssue> FileScanner::scan(const std::optional<std::vector<std::string>>& folders,
                                             const Visitor& visitor) const {
    ScanState scan{visitor};
    for (const auto& folder : folders ? *folders : roots_) {
        checkCancellation();
        if (isExcluded(folder) || scan.walkedRoots.contains(folder)) continue;
        for (std::string_view current = folder; current.size() > 1; current = filenames::parent(current)) {
            if (isRoot(current)) {
                // A folder elsewhere is refused as the sandbox would refuse it, whatever this process may
                // read; one that doesn't exist is reported as missing.
                if (isWithinReach(folder)) {
                    walk(folder, isRoot(folder), scan);
                } else {
                    std::error_code error;
                    [[maybe_unused]] const auto status = std::filesystem::symlink_status(folder, error);
                    const bool missing =
                        error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
                    scan.issues.emplace_back(folder, !missing);
                }
                break;
            }
            if (!shouldVisit(current, true)) break;
            if (files::isPackage(std::string(current))) break;
        }
    }
    return std::move(scan.issues);
}

std::optional<std::string> FileScanner::homeOverrideRefusal(const std::string& folder,
                                                            files::RemovableVolumes volumes) {
    std::error_code error;
    const auto status = std::filesystem::status(folder, error);
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory)
        return "The folder " + folder + " doesn't exist.";
    if (error) return "The folder " + folder + " can't be read: " + error.message() + ".";
    if (!std::filesystem::is_directory(status)) return folder + " is not a folder.";
    if (!FileScanner(SourceSettings{}, realHome(), std::move(volumes)).isWithinReach(folder)) {
        return "The folder " + folder +
               " lies outside the home folder and the mounted volumes, where the engine reads nothing.";
    }
    return std::nullopt;
}

void FileScanner::walk(const std::string& folder, bool isRoot, ScanState& scan) const {
    checkCancellation();
    if (isRoot) scan.walkedRoots.insert(folder);
    std::vector<FileScanIssue>& issues = scan.issues;
    if (isRoot && volumes_.looksUnmounted(folder)) {
        // The disk behind this mount point is not mounted: report the root like a vanished volume, so that
        // its items stay.
        issues.emplace_back(folder, false);
        return;
    }

    // What the listing decided for each visited entry, in listing order. The folder's descriptor is closed
    // before the walk descends, so a deep tree holds one descriptor at a time.
    struct Step {
        std::string path;
        files::ResourceValues values;
        std::optional<FileScanIssue> issue;
    };
    std::vector<Step> steps;
    bool generated;
    {
        std::optional<files::DirectoryListing> listing;
        try {
            listing.emplace(folder);
        } catch (const files::FileError& error) {
            // A missing root is reported; a folder that vanished during the walk is not.
            if (!error.isNoSuchFile() || isRoot) issues.emplace_back(folder, error);
            return;
        }
        generated = looksGenerated(folder, listing->entries());
        const std::string prefix = folder.back() == '/' ? folder : folder + "/";
        for (const auto& entry : listing->entries()) {
            checkCancellation();
            std::string path = prefix + entry.name;
            if (!shouldVisit(path, false)) continue;
            // The listing's own type spares the status call where it cannot change the outcome: a link is
            // never followed, a folder needs no more than its type (Linux has no packages), and a file no
            // extension maps to is never an item.
            if (entry.listedType == files::FileType::symlink || entry.listedType == files::FileType::other) {
                continue;
            }
            if (entry.listedType == files::FileType::directory) {
                files::ResourceValues folderValues;
                folderValues.type = files::FileType::directory;
                steps.push_back({std::move(path), folderValues, std::nullopt});
                continue;
            }
            if (entry.listedType == files::FileType::regular &&
                !kindForExtension(filenames::extension(entry.name))) {
                continue;
            }
            try {
                steps.push_back({path, listing->resourceValues(entry), std::nullopt});
            } catch (const files::FileError& error) {
                // An entry that vanished since the listing is skipped silently.
                if (!error.isNoSuchFile()) steps.push_back({path, {}, FileScanIssue(path, error)});
            }
        }
    }

    for (auto& step : steps) {
        checkCancellation();
        if (step.issue) {
            issues.push_back(std::move(*step.issue));
        } else if (step.values.isDirectory()) {
            // A root met on the way (an included folder inside another root) is walked once, as a root.
            const bool nestedRoot = this->isRoot(step.path);
            if (nestedRoot && scan.walkedRoots.contains(step.path)) continue;
            if (!step.values.isPackage && shouldVisit(step.path, true)) walk(step.path, nestedRoot, scan);
        } else if (step.values.isRegularFile()) {
            auto item = makeItem(step.path, step.values);
            if (!item) continue;
            if (generated && hasPlainTextExtension(item->title)) continue;
            scan.visitor(*item);
        }
    }
}

}  // namespace nimbret
