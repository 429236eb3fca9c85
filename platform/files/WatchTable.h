#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace nimbret::files {

// The folders an inotify instance watches: each watch descriptor with the path it stands for, and the paths
// in order so that a folder's whole tree can be found, moved or dropped at once. A path's tree is the path
// and every path below it ("/" after it). Not safe for concurrent use.
class WatchTable {
  public:
    // Records `watch` for the folder `path`. Returns false, changing nothing, when the watch is recorded
    // already (the same folder reached through another path keeps its first path).
    bool insert(int watch, std::string path);

    // The path of `watch`, or null when it is not recorded. Valid until the table next changes.
    const std::string* path(int watch) const;
    bool contains(std::string_view path) const;
    std::size_t size() const { return paths_.size(); }

    // Forgets `watch` (its folder is gone); nothing when it is not recorded.
    void erase(int watch);

    // Forgets `path`'s tree and returns its watches.
    std::vector<int> eraseTree(std::string_view path);

    // Gives `from`'s tree the paths under `to` instead (a folder renamed), forgetting what was recorded at
    // `to` (the folder the rename replaced); nothing when `from` is not recorded.
    void moveTree(std::string_view from, std::string_view to);

    // Every recorded watch.
    std::vector<int> watches() const;

  private:
    // The entries of `path`'s tree, in path order.
    std::vector<std::pair<std::string, int>> tree(std::string_view path) const;

    std::map<std::string, int, std::less<>> watches_;  // path -> watch
    std::unordered_map<int, std::string> paths_;       // watch -> path
};

}  // namespace nimbret::files
