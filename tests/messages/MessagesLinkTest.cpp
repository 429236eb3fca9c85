/*
 * Checks the links that open a message by its identifier or a conversation by its address. Small
 * builders fill in the fields that a case does not vary, and links are compared as text so that a
 * missing one shows readably in a failure.
 */
#include "messages/MessagesLink.h"

#include <gtest/gtest.h>

namespace nimbret {
namespace {

std::string text(const std::optional<URL>& url) {
    return url ? url->absoluteString() : "<none>";
}

// The ID and GUID are the same for each chat, so cases differ only in the arguments.
Chat chat(std::int64_t style, std::vector<Handle> participants, std::string identifier = "",
          std::optional<std::string> service = "iMessage") {
    return Chat{
        9, "chat-guid", std::move(identifier), {}, std::move(service), style, std::move(participants)};
}

Handle handle(std::string address) {
    return Handle{1, std::move(address), "iMessage"};
}

TEST(MessagesLink, MessageLinks) {
    EXPECT_EQ(text(MessagesLink::url("")), "<none>");
    EXPECT_EQ(text(MessagesLink::url("   ")), "<none>");
    EXPECT_EQ(text(MessagesLink::url(" \n\t")), "<none>");
    EXPECT_EQ(text(MessagesLink::url("6A1E2C3D-0F4B-4C5D-9E8F-112233445566")),
              "sms://open?message-guid=6A1E2C3D-0F4B-4C5D-9E8F-112233445566");
    // The value is the identifier as given, trailing space included.
    EXPECT_EQ(text(MessagesLink::url("ABC ")), "sms://open?message-guid=ABC%20");
    // Nothing in the value can add a query item or a fragment.
    EXPECT_EQ(text(MessagesLink::url("p:0/A&x=1#f")), "sms://open?message-guid=p%3A0%2FA%26x%3D1%23f");
}

// Only the exact service name "iMessage" gives the imessage scheme. Without participants the
// identifier serves as the address, unless it is empty or starts with lower-case "chat". In
// addresses "@" and "+" stay as they are, while "~" is escaped.
TEST(MessagesLink, ChatLinks) {
    struct Case {
        const char* name;
        Chat chat;
        const char* link;
    } cases[] = {
        {"group style", chat(43, {handle("+15550001")}), "<none>"},
        {"two participants", chat(45, {handle("+15550001"), handle("+15550002")}), "<none>"},
        {"chat identifier", chat(45, {}, "chat123456"), "<none>"},
        {"empty identifier", chat(45, {}, ""), "<none>"},
        {"Chat identifier is an address", chat(45, {}, "Chat7"), "imessage://Chat7"},
        {"identifier of a phone number", chat(45, {}, "+15550001"), "imessage://+15550001"},
        {"participant wins over identifier", chat(45, {handle("+15550002")}, "chat1"),
         "imessage://+15550002"},
        {"e-mail", chat(45, {handle("ana.b-c_d@example.com")}), "imessage://ana.b-c_d@example.com"},
        {"lower-case service", chat(45, {handle("+1555")}, "", "imessage"), "sms://+1555"},
        {"SMS", chat(45, {handle("+1555")}, "", "SMS"), "sms://+1555"},
        {"no service", chat(45, {handle("+1555")}, "", std::nullopt), "sms://+1555"},
        {"space and slash", chat(45, {handle("a b/c")}), "imessage://a%20b%2Fc"},
        {"tilde, hash, query", chat(45, {handle("x~#?y")}), "imessage://x%7E%23%3Fy"},
        {"non-ASCII letters", chat(45, {handle("jos\xC3\xA9@x.org")}), "imessage://jos%C3%A9@x.org"},
        {"empty participant address", chat(45, {handle("")}), "imessage://"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text(MessagesLink::url(c.chat)), c.link) << c.name;
    }
}

}  // namespace
}  // namespace nimbret
