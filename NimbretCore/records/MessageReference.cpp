/*
 * Maps a message reference to and from JSON through one field table.
 */
#include "NimbretCore/records/MessageReference.h"

#include "platform/json/Fields.h"

namespace nimbret::json {

// Encoding and decoding share this table, so a member added to the struct needs an entry here or
// it is lost on a round trip.
constexpr auto messageReferenceFields = std::tuple{
    json::field("rowID", &MessageReference::rowID),
    json::field("guid", &MessageReference::guid),
    json::field("chatID", &MessageReference::chatID),
    json::field("conversationURL", &MessageReference::conversationURL),
    json::field("attachmentPath", &MessageReference::attachmentPath),
};

Json Coder<MessageReference>::encode(const MessageReference& value) {
    return encodeFields(value, messageReferenceFields);
}

MessageReference Coder<MessageReference>::decode(const Json& value) {
    return decodeFields<MessageReference>(value, messageReferenceFields);
}

}  // namespace nimbret::json
