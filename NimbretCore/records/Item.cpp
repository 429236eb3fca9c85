/*
 * Works out an item's folder, file URL and last-touched date from its stored fields, and maps
 * items to JSON. File items rely on their path, the others on their message reference. Nothing is
 * cached, so a changed field shows at the next call.
 */
#include "NimbretCore/records/Item.h"

#include "platform/json/Fields.h"

#include <algorithm>

namespace nimbret {

std::string messagesPath(std::int64_t rowID) {
    return "messages:" + std::to_string(rowID);
}

std::string Item::folder() const {
    if (source == ItemSource::file) {
        std::string_view p = path;
        // The size test keeps the root "/" whole. "/a/b/" becomes "/a/b", whose last slash at
        // index 2 leaves "/a".
        if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
        auto slash = p.rfind('/');
        if (slash == std::string_view::npos) return "";
        // Without this case "/a" would give an empty folder, the same as a bare name.
        if (slash == 0) return "/";
        return std::string(p.substr(0, slash));
    }
    if (message) return messagesPath(message->chatID);
    return "";
}

std::optional<URL> Item::fileURL() const {
    // A trailing slash in the path is passed on as the flag that marks a directory.
    if (source == ItemSource::file) return URL::fileURL(path, !path.empty() && path.back() == '/');
    if (message && message->attachmentPath) return URL::fileURL(*message->attachmentPath);
    return std::nullopt;
}

Date Item::lastTouched() const {
    return lastUsed ? std::max(modified, *lastUsed) : modified;
}

namespace json {

constexpr auto itemFields = std::tuple{
    json::field("id", &Item::id),
    json::field("source", &Item::source),
    json::field("path", &Item::path),
    json::field("kind", &Item::kind),
    json::field("title", &Item::title),
    json::field("size", &Item::size),
    json::field("created", &Item::created),
    json::field("modified", &Item::modified),
    json::field("lastUsed", &Item::lastUsed),
    json::field("metadataOnly", &Item::metadataOnly),
    json::field("message", &Item::message),
};

Json Coder<Item>::encode(const Item& value) {
    return encodeFields(value, itemFields);
}

Item Coder<Item>::decode(const Json& value) {
    return decodeFields<Item>(value, itemFields);
}

}  // namespace json

}  // namespace nimbret
