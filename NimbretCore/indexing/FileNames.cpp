/*
 * Cuts and compares path texts by searching for "/" and "." alone; cut-out results are views into
 * the caller's text and must not outlive it.
 */
#include "NimbretCore/indexing/FileNames.h"

namespace nimbret::filenames {

std::string_view lastComponent(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path == "/") return {};
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string_view parent(std::string_view path) {
    if (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    auto slash = path.rfind('/');
    if (slash == std::string_view::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string_view extension(std::string_view name) {
    auto dot = name.rfind('.');
    // A name such as ".profile" has no extension here, while "a.tar.gz" gives "gz".
    if (dot == std::string_view::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string_view withoutExtension(std::string_view name) {
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

bool liesIn(std::string_view path, std::string_view folder) {
    // An empty entry names no folder.
    if (folder.empty()) return false;
    if (path == folder) return true;
    if (folder.back() == '/') {
        // The second test accepts the folder itself written without its slash: "/a/b" against
        // "/a/b/" has 4 + 1 == 5.
        return path.starts_with(folder) || (path.size() + 1 == folder.size() && folder.starts_with(path));
    }
    // The slash test keeps "/a/bc" from counting as inside "/a/b".
    return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace nimbret::filenames
