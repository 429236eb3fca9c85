/*
 * Turns a message reference into a JSON object and back, one key per member, with the same key
 * names in both directions. The row, guid and chat are required on decoding, while the
 * conversation URL and the attachment path may be absent.
 */
#include "NimbretCore/store/MessageReference.h"

namespace nimbret::json {

Json Coder<MessageReference>::encode(const MessageReference& value) {
    Json object = Json::object();
    put(object, "rowID", value.rowID);
    put(object, "guid", value.guid);
    put(object, "chatID", value.chatID);
    put(object, "conversationURL", value.conversationURL);
    put(object, "attachmentPath", value.attachmentPath);
    return object;
}

MessageReference Coder<MessageReference>::decode(const Json& value) {
    MessageReference reference;
    reference.rowID = required<std::int64_t>(value, "rowID");
    reference.guid = required<std::string>(value, "guid");
    reference.chatID = required<std::int64_t>(value, "chatID");
    reference.conversationURL = optional<URL>(value, "conversationURL");
    reference.attachmentPath = optional<std::string>(value, "attachmentPath");
    return reference;
}

}  // namespace nimbret::json
