#include "messages/MessagesLink.h"

#include <string>

#include "messages/MessageText.h"

namespace nimbret::MessagesLink {

std::optional<URL> url(std::string_view messageGUID) {
    if (trimmingWhitespaceAndNewlines(messageGUID).empty()) return std::nullopt;
    URLComponents components;
    components.scheme = "sms";
    components.host = "open";
    components.queryItems = {{"message-guid", std::string(messageGUID)}};
    return components.url();
}

std::optional<URL> url(const Chat& chat) {
    if (chat.isGroup()) return std::nullopt;
    std::string_view address;
    if (chat.participants.size() == 1) {
        address = chat.participants.front().address;
    } else {
        if (chat.identifier.empty() || chat.identifier.starts_with("chat")) return std::nullopt;
        address = chat.identifier;
    }
    const char* scheme = chat.service == "iMessage" ? "imessage" : "sms";
    // Letters, marks and digits beyond ASCII may not stand in a URL as they are, so they are escaped like
    // every other character outside the kept set.
    return URL::parse(std::string(scheme) + "://" + percentEncodedKeepingAlphanumerics(address, "+@.-_"));
}

}  // namespace nimbret::MessagesLink
