// ContextSnapshot::showsPicture, which asks the file source for the kind of the shown document: defined above
// the indexing, where the file kinds are, while the record stays below everything that reads it.

#include "NimbretCore/indexing/FileScanner.h"
#include "NimbretCore/records/ContextSnapshot.h"

namespace nimbret {

namespace {

// The text after the last "." of the path's last component; empty when there is none.
std::string_view pathExtension(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

bool ContextSnapshot::showsPicture() const {
    if (!documentPath) return false;
    return FileScanner::kindForExtension(pathExtension(*documentPath)) == ItemKind::image;
}

}  // namespace nimbret
