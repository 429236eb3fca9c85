#include "messages/Attachment.h"

#include <string_view>
#include <unordered_set>

#include "messages/RealHome.h"
#include "platform/files/FileError.h"
#include "platform/files/FileSystem.h"

namespace nimbret {

std::optional<URL> Attachment::fileURL() const {
    if (!path || path->empty()) return std::nullopt;
    const bool isDirectory = path->back() == '/';
    if (path->starts_with("~/")) {
        // Appended as a relative path: a rest that starts with "/" still stays under the home folder.
        std::string resolved = RealHome::path();
        if (resolved.empty() || resolved.back() != '/') resolved.push_back('/');
        resolved += std::string_view(*path).substr(2);
        return URL::fileURL(resolved, isDirectory);
    }
    return URL::fileURL(*path, isDirectory);
}

bool Attachment::isOnDisk() const {
    auto url = fileURL();
    if (!url) return false;
    try {
        return files::system().status(url->path()).exists();
    } catch (const files::FileError&) {
        return false;  // what cannot be looked at is not on disk for this process
    }
}

bool Attachment::isIndexableImage() const {
    static const std::unordered_set<std::string_view> imageTypes = {
        "public.heic", "public.heif",        "public.jpeg",          "public.png",
        "public.tiff", "com.compuserve.gif", "org.webmproject.webp", "public.webp",
    };
    if (isSticker || isHidden) return false;
    if (mimeType && mimeType->starts_with("image/")) return true;
    return uti && imageTypes.contains(*uti);
}

}  // namespace nimbret
