#pragma once

#include <optional>
#include <string_view>

#include "messages/Chat.h"
#include "platform/foundation/URL.h"

// The links that ask the Messages application to open a message or a one-to-one conversation.
namespace nimbret::MessagesLink {

// "sms://open?message-guid=" + the identifier exactly as given, percent-encoded as a query value. Nothing
// when the identifier is empty or only white space and newlines.
std::optional<URL> url(std::string_view messageGUID);

// The conversation link of a one-to-one chat: "imessage://" (service exactly "iMessage") or "sms://"
// followed by the percent-encoded address of its only participant, or of its identifier when it has no
// participants. Nothing for a group chat (Chat::isGroup) and for a chat without participants whose
// identifier is empty or begins with "chat". ASCII letters, digits and "+@.-_" stay as they are; every
// other character becomes the percent-encodings of its UTF-8 bytes.
std::optional<URL> url(const Chat& chat);

}  // namespace nimbret::MessagesLink
