// The links that open an item (Item::openURL, Item::messageURL).

#include <algorithm>

#include "NimbretCore/records/Item.h"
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

std::optional<URL> Item::openURL() const {
    switch (source) {
        case ItemSource::file:
            return fileURL();
        case ItemSource::notes: {
            // Encoded as a query value: an identifier cannot add query items or a fragment to the link.
            URLComponents components;
            components.scheme = "notes";
            components.host = "showNote";
            components.queryItems = {{"identifier", path.substr(std::min(path.size(), notesPrefix.size()))}};
            return components.url();
        }
        case ItemSource::messages:
            if (auto url = fileURL(); url && isOpenableFile(url->path())) return url;
            return messageURL();
    }
    return std::nullopt;
}

std::optional<URL> Item::messageURL() const {
    if (source != ItemSource::messages) return std::nullopt;
    if (message) {
        if (auto link = MessagesLink::url(message->guid)) return link;
        if (message->conversationURL) return message->conversationURL;
    }
    return URL::fileURL(messagesApplication);
}

}  // namespace nimbret
