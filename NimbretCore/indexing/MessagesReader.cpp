/*
 * Turns one chat message into items to index: one for its text and one for each image attachment
 * that passes the file checks, each with a signature. entries builds the fields and signature text
 * they have in common once, and each photo extends its own copy. imageFileURL decides which
 * attachment files count, for entries and hasImageAttachment alike, so both work with the same
 * paths. A file that cannot be examined costs only its photo, not the message.
 */
#include "NimbretCore/indexing/MessagesReader.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "NimbretCore/indexing/FileNames.h"
#include "NimbretCore/store/ItemSignature.h"
#include "messages/MessagesLink.h"
#include "platform/files/FileError.h"
#include "platform/files/Paths.h"
#include "platform/foundation/DecimalText.h"

namespace nimbret {

namespace {

constexpr std::string_view fallbackTitle = "Messages";

bool isExcluded(std::string_view path, const SourceSettings& settings) {
    return std::any_of(settings.excludes.begin(), settings.excludes.end(),
                       [&](const std::string& folder) { return filenames::liesIn(path, folder); });
}

MessageReference referenceOf(const Message& message, const Chat* chat) {
    MessageReference reference;
    reference.rowID = message.rowID;
    reference.guid = message.guid;
    reference.chatID = message.chatID;
    if (chat != nullptr) reference.conversationURL = MessagesLink::url(*chat);
    return reference;
}

// Whether `path` lies strictly inside `folder` (the folder itself does not count).
bool liesInside(std::string_view path, std::string_view folder) {
    // The separator test keeps out siblings that share a prefix: for folder /a/Att, the path
    // /a/Attic/x starts with it but has "i" at index 6. The size test runs first, which keeps that
    // index in range and also rejects /a/Att/ with nothing after the slash.
    return path.size() > folder.size() + 1 && path.starts_with(folder) && path[folder.size()] == '/';
}

}  // namespace

Date timeOfChange(const Message& message) {
    // Taking the later date means an edit time earlier than the message's own date never moves the
    // change back.
    return message.editedAt ? std::max(*message.editedAt, message.date) : message.date;
}

MessagesReader::MessagesReader(URL url, ResourceValuesReader resourceValues)
    : database_(std::move(url)), resourceValues_(std::move(resourceValues)) {
    // An empty function would throw when called, so it is replaced here once and later calls need
    // no check.
    if (!resourceValues_) {
        resourceValues_ = [](const std::string& path) { return files::resourceValues(path, false); };
    }
}

bool MessagesReader::isReadable() const {
    return !database_.checkAccess().has_value();
}

std::string MessagesReader::conversationTitle(const Chat* chat) {
    if (chat == nullptr) return std::string(fallbackTitle);
    if (chat->displayName) return *chat->displayName;
    std::string joined;
    for (const Handle& participant : chat->participants) {
        // Compares element addresses, not values, to find the first participant, so two equal
        // handles still get a separator between them.
        if (&participant != &chat->participants.front()) joined += ", ";
        joined += participant.address;
    }
    return joined.empty() ? std::string(fallbackTitle) : joined;
}

std::string MessagesReader::signature(std::string_view text) {
    return messageSignature(text);
}

std::optional<URL> MessagesReader::imageFileURL(const Attachment& attachment) const {
    namespace fs = std::filesystem;
    const std::optional<URL> url = attachment.fileURL();
    if (!url) return std::nullopt;
    std::string path = url->path();
    // A NUL byte ends a path for the system: the file looked at would not be the one named.
    if (path.find('\0') != std::string::npos) return std::nullopt;
    // Collapses ".." before the prefix test; otherwise Attachments/../x would pass as lying inside
    // the folder.
    path = fs::path(path).lexically_normal().string();
    const std::string folder = (fs::path(database_.url().path()).parent_path() / "Attachments").string();
    if (!liesInside(path, folder)) return std::nullopt;
    // The lexical test alone would let a link inside the folder lead anywhere: the file must also lie inside
    // the folder once every link is resolved, on both sides, so that a linked home or Library still works.
    const auto resolvedFile = files::resolvedPath(path);
    const auto resolvedFolder = files::resolvedPath(folder);
    if (!resolvedFile || !resolvedFolder || !liesInside(resolvedFile->string(), resolvedFolder->string()))
        return std::nullopt;
    files::ResourceValues values;
    try {
        values = resourceValues_(path);
    } catch (const files::FileError&) {
        return std::nullopt;
    }
    if (!values.isRegularFile()) return std::nullopt;
    // A photo that only the cloud holds is not read.
    if (values.isUbiquitousItem &&
        values.ubiquitousItemDownloadingStatus != files::DownloadingStatus::current &&
        values.ubiquitousItemDownloadingStatus != files::DownloadingStatus::downloaded)
        return std::nullopt;
    return URL::fileURL(path);
}

// Matches against the path as imageFileURL returns it, normalised but with links left unresolved,
// which is also what entries stores as attachmentPath. Another spelling of the same file does not
// match, and a photo that no longer passes the file checks gives false.
bool MessagesReader::hasImageAttachment(const Message& message, std::string_view path) const {
    return std::any_of(message.attachments.begin(), message.attachments.end(),
                       [&](const Attachment& attachment) {
                           if (!attachment.isIndexableImage()) return false;
                           const auto url = imageFileURL(attachment);
                           return url && url->path() == path;
                       });
}

std::vector<MessagesReader::Entry> MessagesReader::entries(const Message& message, const Chat* chat,
                                                           const SourceSettings& settings) const {
    std::vector<Entry> entries;
    // Excluding a folder that holds the chat database excludes every message in it, attachments
    // included.
    if (!message.isSearchable() || isExcluded(database_.url().path(), settings)) return entries;

    const std::string title = conversationTitle(chat);
    const Date modified = timeOfChange(message);
    // Joins what should make the message count as changed. For guid G, handle 3, a received
    // message, title Ann and text hi it reads "G|3|false|Ann|", then the time of change, then
    // "|hi". Since the title is part of it, renaming a chat changes the signatures of its messages
    // too.
    const std::string signatureText = message.guid + "|" + std::to_string(message.handleID) + "|" +
                                      (message.isFromMe ? "true" : "false") + "|" + title + "|" +
                                      decimalText(modified.unixSeconds()) + "|" + message.text.value_or("");

    Item base;
    base.source = ItemSource::messages;
    base.path = messagesPath(message.rowID);
    base.created = message.date;
    base.modified = modified;
    base.message = referenceOf(message, chat);

    // A message without text adds no item here but still goes on to its photos.
    if (message.text && !settings.excludedKinds.contains(ItemKind::message)) {
        Item item = base;
        item.kind = ItemKind::message;
        item.title = title;
        item.size = static_cast<std::int64_t>(message.text->size());
        entries.push_back({std::move(item), signature(signatureText)});
    }
    if (settings.excludedKinds.contains(ItemKind::image)) return entries;

    for (const Attachment& attachment : message.attachments) {
        if (!attachment.isIndexableImage()) continue;
        const auto url = imageFileURL(attachment);
        if (!url) continue;
        const std::string path = url->path();
        if (isExcluded(path, settings)) continue;
        files::ResourceValues values;
        try {
            // imageFileURL looked at the same values but returns only the URL. The file can vanish
            // between the two reads, so this one needs its own catch.
            values = resourceValues_(path);
        } catch (const files::FileError&) {
            continue;
        }
        // A photo of unknown size is skipped, as is one above the limit; one exactly at the limit
        // is kept.
        if (!values.fileSize || *values.fileSize > photoSizeLimit) continue;

        Item item = base;
        // The attachment's guid keeps the photos of one message apart from each other and from the
        // text item, which has the bare message path.
        item.path += ":photo:" + attachment.guid;
        item.kind = ItemKind::image;
        item.title = "Photo \u00B7 " + title;
        item.size = *values.fileSize;
        item.message->attachmentPath = path;
        // A missing date becomes a fixed text, so the signature stays the same from one scan to
        // the next.
        const std::string fileModified = values.contentModificationDate
                                             ? decimalText(values.contentModificationDate->unixSeconds())
                                             : "0.0";
        // Starts from the message's signature text, so an edited message or renamed chat changes
        // its photos' signatures as well. Size and file date add the changes made to the file
        // itself under the same path.
        const std::string photoText = signatureText + "|" + attachment.guid + "|" + path + "|" +
                                      std::to_string(*values.fileSize) + "|" + fileModified;
        entries.push_back({std::move(item), signature(photoText)});
    }
    return entries;
}

}  // namespace nimbret
