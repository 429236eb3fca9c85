#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Hash.h"
#include "platform/foundation/URL.h"
#include "platform/json/Json.h"

namespace nimbret {

// The link from an item to its message in the user's chat database.
struct MessageReference {
    std::int64_t rowID = 0;                     // the message's row id in the chat database
    std::string guid;                           // the message's globally unique identifier
    std::int64_t chatID = 0;                    // the row id of the message's conversation
    std::optional<URL> conversationURL;         // the chat link, for messages of one-to-one conversations
    std::optional<std::string> attachmentPath;  // the attached file a photo item stands for

    bool operator==(const MessageReference&) const = default;
};

namespace json {
template <>
struct Coder<MessageReference> {
    static Json encode(const MessageReference& value);
    static MessageReference decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

template <>
struct std::hash<nimbret::MessageReference> {
    std::size_t operator()(const nimbret::MessageReference& m) const noexcept {
        return nimbret::hashValues(m.rowID, m.guid, m.chatID, m.conversationURL, m.attachmentPath);
    }
};
