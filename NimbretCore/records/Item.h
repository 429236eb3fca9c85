#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "NimbretCore/records/ItemKind.h"
#include "NimbretCore/records/MessageReference.h"
#include "platform/foundation/Date.h"
#include "platform/foundation/URL.h"
#include "platform/json/Json.h"

namespace nimbret {

// One indexed thing: a file, a note, a chat message, or a photo sent in a message.
//
// Paths are unique within the index: a file's absolute path; "notes:" + the note's identifier;
// "messages:" + the message's row id; a message photo's path is its message's path + ":photo:" + a suffix.
struct Item {
    std::int64_t id = 0;  // the row id in the index database; 0 until the store records the item
    ItemSource source = ItemSource::file;
    std::string path;
    ItemKind kind = ItemKind::document;
    std::string title;  // for a file, its file name
    std::int64_t size = 0;
    Date created;
    Date modified;
    std::optional<Date> lastUsed;
    bool metadataOnly = false;  // only metadata can be indexed: the content is not on the device
    std::optional<MessageReference> message;

    // The folder recall groups items by: for a file, its path without the last component (a trailing "/"
    // ignored first; "/a" and "/" give "/", a bare name gives ""); for a message or its photo,
    // "messages:" + the chat's row id; for anything else, "".
    std::string folder() const;

    // For a file, the file URL of its path; otherwise the file URL of the message's attachment, if any.
    std::optional<URL> fileURL() const;

    // The later of `modified` and `lastUsed`.
    Date lastTouched() const;

    bool operator==(const Item&) const = default;
};

// The path text of chat-database row `rowID`: "messages:" + the row id. It is the path of the message item
// of a message's row, and the folder of the items of a chat's row.
std::string messagesPath(std::int64_t rowID);

// The state the index store keeps beside each item.
enum class ItemState : int { waiting = 0, indexed = 1, unreadable = 2 };

// The value the index store keeps for the state.
constexpr int rawValue(ItemState state) {
    return static_cast<int>(state);
}

namespace json {
template <>
struct Coder<Item> {
    static Json encode(const Item& value);
    static Item decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

template <>
struct std::hash<nimbret::Item> {
    std::size_t operator()(const nimbret::Item& i) const noexcept {
        return nimbret::hashValues(i.id, i.source, i.path, i.kind, i.title, i.size, i.created, i.modified,
                                   i.lastUsed, i.metadataOnly, i.message);
    }
};
