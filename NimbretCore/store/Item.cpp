/*
 * Derives an item's folder, file URL and last-touched date from its stored fields, and converts
 * the item to and from JSON. The source decides how the path is read: only a file item's path is
 * treated as a file system path. Encoding and decoding name the same keys separately, so a change
 * to one needs the same change in the other.
 */
#include "NimbretCore/store/Item.h"

#include <algorithm>

namespace nimbret {

// "/a/b/" loses its trailing slash and gives "/a"; "/a" and "/" both give "/", and a path without
// a slash gives an empty text.
std::string Item::folder() const {
    if (source == ItemSource::file) {
        std::string_view p = path;
        if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        auto slash = p.rfind('/');
        if (slash == std::string_view::npos) return "";
        if (slash == 0) return "/";
        return std::string(p.substr(0, slash));
    }
    if (message) return "messages:" + std::to_string(message->chatID);
    return "";
}

std::optional<URL> Item::fileURL() const {
    // The second argument tells whether the path ends in a slash; an empty path is tested first
    // because back() needs a character.
    if (source == ItemSource::file) return URL::fileURL(path, !path.empty() && path.back() == '/');
    if (message && message->attachmentPath) return URL::fileURL(*message->attachmentPath);
    return std::nullopt;
}

// A use older than the last change does not count: modified at 100 and used at 50 gives 100.
Date Item::lastTouched() const { return lastUsed ? std::max(modified, *lastUsed) : modified; }

namespace json {

Json Coder<Item>::encode(const Item& value) {
    Json object = Json::object();
    put(object, "id", value.id);
    put(object, "source", value.source);
    put(object, "path", value.path);
    put(object, "kind", value.kind);
    put(object, "title", value.title);
    put(object, "size", value.size);
    put(object, "created", value.created);
    put(object, "modified", value.modified);
    put(object, "lastUsed", value.lastUsed);
    put(object, "metadataOnly", value.metadataOnly);
    put(object, "message", value.message);
    return object;
}

Item Coder<Item>::decode(const Json& value) {
    Item item;
    item.id = required<std::int64_t>(value, "id");
    item.source = required<ItemSource>(value, "source");
    item.path = required<std::string>(value, "path");
    item.kind = required<ItemKind>(value, "kind");
    item.title = required<std::string>(value, "title");
    item.size = required<std::int64_t>(value, "size");
    item.created = required<Date>(value, "created");
    item.modified = required<Date>(value, "modified");
    item.lastUsed = optional<Date>(value, "lastUsed");
    item.metadataOnly = required<bool>(value, "metadataOnly");
    item.message = optional<MessageReference>(value, "message");
    return item;
}

}  // namespace json

}  // namespace nimbret
