#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "messages/Handle.h"

namespace nimbret {

// A conversation: one row of the chat database's `chat` table with the handles joined to it.
struct Chat {
    // The stored style of a group conversation.
    static constexpr std::int64_t groupStyle = 43;
    // The style a conversation has when the store records none.
    static constexpr std::int64_t defaultStyle = 45;

    std::int64_t rowID = 0;
    std::string guid;
    std::string identifier;                  // `chat_identifier`; empty when NULL
    std::optional<std::string> displayName;  // `display_name`; nothing when NULL, empty or not in the store
    std::optional<std::string> service;      // `service_name`
    std::int64_t style = defaultStyle;       // `style`; 45 when NULL or not in the store
    std::vector<Handle> participants;        // in the join table's row order

    std::int64_t id() const { return rowID; }
    // A group conversation: style 43, or more than one participant.
    bool isGroup() const { return style == groupStyle || participants.size() > 1; }
    bool operator==(const Chat&) const = default;
};

}  // namespace nimbret

template <>
struct std::hash<nimbret::Chat> {
    std::size_t operator()(const nimbret::Chat& c) const noexcept {
        std::size_t seed =
            nimbret::hashValues(c.rowID, c.guid, c.identifier, c.displayName, c.service, c.style);
        for (const auto& participant : c.participants) nimbret::hashCombine(seed, participant);
        return seed;
    }
};
