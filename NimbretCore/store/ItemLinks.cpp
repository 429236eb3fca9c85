#include "NimbretCore/store/ItemLinks.h"

#include <algorithm>

#include "messages/MessagesLink.h"
#include "platform/files/FileError.h"
#include "platform/files/FileSystem.h"

namespace nimbret {

namespace {

constexpr std::string_view notesPrefix = "notes:";
constexpr std::string_view messagesApplication = "/System/Applications/Messages.app";

// The attachment can be opened directly: readable by this process and a regular file. Linux keeps no cloud
// placeholders, so a file that the status describes is on the device.
bool isOpenableFile(const std::string& path) {
    const auto& disk = files::system();
    try {
        return disk.isReadable(path) && disk.status(path).isRegular();
    } catch (const files::FileError&) {
        return false;
    }
}

}  // namespace

std::optional<URL> openURL(const Item& item) {
    switch (item.source) {
        case ItemSource::file:
            return item.fileURL();
        case ItemSource::notes: {
            // Encoded as a query value: an identifier cannot add query items or a fragment to the link.
            URLComponents components;
            components.scheme = "notes";
            components.host = "showNote";
            components.queryItems = {
                {"identifier", item.path.substr(std::min(item.path.size(), notesPrefix.size()))}};
            return components.url();
        }
        case ItemSource::messages:
            if (auto url = item.fileURL(); url && isOpenableFile(url->path())) return url;
            return messageURL(item);
    }
    return std::nullopt;
}

std::optional<URL> messageURL(const Item& item) {
    if (item.source != ItemSource::messages) return std::nullopt;
    if (item.message) {
        if (auto link = MessagesLink::url(item.message->guid)) return link;
        if (item.message->conversationURL) return item.message->conversationURL;
    }
    return URL::fileURL(messagesApplication);
}

}  // namespace nimbret
