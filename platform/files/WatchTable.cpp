/*
 * Keeps a two-way mapping between watch numbers and folder paths, with both maps changed together
 * so that they stay exact inverses. Subtree operations rely on the sorted order of the path map.
 * tree() returns copies, which lets eraseTree and moveTree change the maps while looping over its
 * result.
 */
#include "platform/files/WatchTable.h"

namespace nimbret::files {

bool WatchTable::insert(int watch, std::string path) {
    // Refusing a repeat on either side keeps the mapping one to one.
    if (paths_.contains(watch) || watches_.contains(path)) return false;
    watches_.emplace(path, watch);
    paths_.emplace(watch, std::move(path));
    return true;
}

const std::string* WatchTable::path(int watch) const {
    auto found = paths_.find(watch);
    return found == paths_.end() ? nullptr : &found->second;
}

bool WatchTable::contains(std::string_view path) const {
    return watches_.find(path) != watches_.end();
}

void WatchTable::erase(int watch) {
    auto found = paths_.find(watch);
    if (found == paths_.end()) return;
    // The path used as key here lives in the paths_ entry, so that entry must go last.
    watches_.erase(found->second);
    paths_.erase(found);
}

std::vector<std::pair<std::string, int>> WatchTable::tree(std::string_view path) const {
    std::vector<std::pair<std::string, int>> entries;
    auto self = watches_.find(path);
    if (self != watches_.end()) entries.emplace_back(*self);
    // Below `path`: the keys from path + "/" up to, not including, path + "0" ('0' follows '/').
    std::string below(path);
    // The slash keeps siblings out: "/a" covers "/a/b" but not "/ab". The root "/" already ends in
    // one and must not become "//".
    if (below.empty() || below.back() != '/') below += '/';
    std::string end = below;
    end.back() = '0';
    for (auto it = watches_.lower_bound(below); it != watches_.end() && it->first < end; ++it) {
        entries.emplace_back(*it);
    }
    return entries;
}

std::vector<int> WatchTable::eraseTree(std::string_view path) {
    std::vector<int> erased;
    for (auto& [folder, watch] : tree(path)) {
        watches_.erase(folder);
        paths_.erase(watch);
        erased.push_back(watch);
    }
    return erased;
}

void WatchTable::moveTree(std::string_view from, std::string_view to) {
    if (!contains(from)) return;
    // A rename replaces an empty folder at `to`, whose watch ends by itself.
    eraseTree(to);
    for (auto& [folder, watch] : tree(from)) {
        watches_.erase(folder);
        // Moving "/a" to "/c" turns "/a/x" into "/c" plus "/x"; the moved folder itself has an
        // empty remainder.
        std::string moved = std::string(to) + folder.substr(from.size());
        paths_[watch] = moved;
        watches_[std::move(moved)] = watch;
    }
}

std::vector<int> WatchTable::watches() const {
    std::vector<int> all;
    all.reserve(paths_.size());
    for (const auto& [watch, path] : paths_) all.push_back(watch);
    return all;
}

}  // namespace nimbret::files
