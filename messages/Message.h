#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "messages/Attachment.h"
#include "platform/foundation/Date.h"

namespace nimbret {

// One message of the chat database, as read through one of its conversations.
struct Message {
    enum class Kind { normal, reaction, groupEvent };

    std::int64_t rowID = 0;
    std::string guid;
    std::int64_t chatID = 0;    // the conversation of the `chat_message_join` row it was read through
    std::int64_t handleID = 0;  // 0 when NULL
    bool isFromMe = false;
    Date date;                        // the distant past (AppleDate) when the store has no usable date
    std::optional<std::string> text;  // from `text`, else from `attributedBody`; cleaned
    std::optional<std::string> service;
    std::optional<Date> editedAt;
    bool isRetracted = false;
    Kind kind = Kind::normal;
    std::vector<Attachment> attachments;  // ascending attachment row id

    std::int64_t id() const { return rowID; }
    // A normal message that was not retracted; reactions, group events and retracted messages are not.
    bool isSearchable() const { return kind == Kind::normal && !isRetracted; }
    bool operator==(const Message&) const = default;
};

}  // namespace nimbret

template <>
struct std::hash<nimbret::Message> {
    std::size_t operator()(const nimbret::Message& m) const noexcept {
        std::size_t seed = nimbret::hashValues(m.rowID, m.guid, m.chatID, m.handleID, m.isFromMe, m.date,
                                               m.text, m.service, m.editedAt, m.isRetracted, m.kind);
        for (const auto& attachment : m.attachments) nimbret::hashCombine(seed, attachment);
        return seed;
    }
};
