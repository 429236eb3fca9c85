#pragma once

// The bridge between the user's chat database and the index: the items a chat message stands for, the text
// embedded for them (the thread around the message), and whether a message still holds a given photo.
//
//     MessagesReader reader(ChatDatabase::defaultURL());
//     for (const Message& message : reader.database().messagesAfter(cursor, 500))
//         for (const MessagesReader::Entry& entry : reader.entries(message, chatOf(message), settings))
//             store.record(entry.item, entry.signature);
//     std::optional<Extraction> text = reader.extraction(item, handles);   // at indexing time
//
// A plain value that holds the database location only: every call reads the chat database anew, on its own
// read-only connection, and nothing is cached between calls. Safe for concurrent use from any thread; the
// calls block while they read (extraction also while it decodes a photo), so callers make them without
// holding a lock of their own.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "NimbretCore/indexing/Extraction.h"
#include "NimbretCore/indexing/SourceSettings.h"
#include "NimbretCore/records/Item.h"
#include "messages/ChatDatabase.h"
#include "platform/files/ResourceValues.h"
#include "platform/foundation/URL.h"

namespace nimbret {

class MessagesReader {
  public:
    // An item to record and its signature.
    struct Entry {
        Item item;  // id 0: the index store finds or assigns the real one by path
        // 64 lower-case hexadecimal digits; changes whenever the item must be indexed again.
        std::string signature;

        bool operator==(const Entry&) const = default;
    };

    // The handles of the chat database by row id, as the latest messages scan read them.
    using Handles = std::unordered_map<std::int64_t, Handle>;

    // Reads the resource values of a path, a symbolic link described itself; throws files::FileError.
    using ResourceValuesReader = std::function<files::ResourceValues(const std::string& path)>;

    // The largest photo that becomes an item, in bytes (40 MiB; a photo of exactly this size still does).
    static constexpr std::int64_t photoSizeLimit = 41'943'040;
    // Thread texts: messages read before and after the focal one, the window around its date, the characters
    // kept of the focal and of every other message body, and the most characters of the whole text.
    static constexpr std::int64_t threadBefore = 5;
    static constexpr std::int64_t threadAfter = 2;
    static constexpr double threadWindowSeconds = 1800;
    static constexpr std::size_t focalCharacters = 1200;
    static constexpr std::size_t contextCharacters = 280;
    static constexpr std::size_t threadCharacters = 1600;

    // The reader of the chat database file at the file URL `url`; opens nothing. `resourceValues` exists for
    // tests (files that only a cloud service holds); the reader uses files::resourceValues otherwise.
    explicit MessagesReader(URL url, ResourceValuesReader resourceValues = {});

    const ChatDatabase& database() const { return database_; }

    // Whether the chat database can be read (ChatDatabase::checkAccess succeeds). Never throws.
    bool isReadable() const;

    // The entries of `message` in `chat` (nullptr when its conversation is not known): the message item when
    // the message has text, then one photo item per qualifying image attachment, in attachment order. Nothing
    // for a message that is not searchable, or when the database file's path is excluded by `settings`; no
    // message item when `settings` exclude the message kind, no photo items when they exclude the image
    // kind. A photo qualifies when imageFileURL resolves it, its path is not excluded, the file system
    // reports its size and the size is at most photoSizeLimit. Image files are looked at, never read. Never
    // throws.
    std::vector<Entry> entries(const Message& message, const Chat* chat,
                               const SourceSettings& settings) const;

    // What to embed for the message item or message photo item `item`, or nothing when the item no longer
    // matches a searchable message (its row is gone or holds another message), when a photo is no longer an
    // image of its message, or when the photo cannot be extracted. A message item gives one text with locator
    // whole, its thread text; a photo gives the extractor's result for the image file, followed by the thread
    // text with locator chunk 0 when some message of the thread has text. A failed read of the thread falls
    // back to the message alone; every other failure is nothing. Never throws.
    std::optional<Extraction> extraction(const Item& item, const Handles& handles) const;

    // The thread texts of the message items of `items` (kind message, with a message reference) whose
    // message still exists, has the same guid and is searchable, by item id; all threads read on one
    // connection. Throws the chat database's db::DatabaseError, with no partial result.
    std::unordered_map<std::int64_t, std::string> threadTexts(const std::vector<Item>& items,
                                                              const Handles& handles) const;

    // Whether one of `message`'s indexable image attachments resolves (imageFileURL) to exactly `path`.
    bool hasImageAttachment(const Message& message, std::string_view path) const;

    // The image file of `attachment`: its file URL with "." and ".." resolved, when that lies inside the
    // folder "Attachments" beside the chat database file both as written and with every symbolic link
    // resolved, and names a regular file (a link is not one) that is on this device; otherwise nothing (also
    // for a path that holds a NUL byte). The answer is the lexically resolved URL, not the link-resolved one.
    // Never throws.
    std::optional<URL> imageFileURL(const Attachment& attachment) const;

    // The thread text of `focal`: one line per searchable message of `thread` dated within
    // threadWindowSeconds of it (either way, inclusive), in thread order, the focal line appended last when
    // the thread lacks it; lines joined by "\n". While the text is longer than threadCharacters and has two
    // lines or more, the first line is dropped, or the last once the focal line leads.
    static std::string threadText(const Message& focal, const std::vector<Message>& thread,
                                  const Handles& handles);

    // One line of a thread text: "Me" (from the user), the sender's address, or "Sender" (unknown handle),
    // then ": " and the first `limit` characters of the body: the text, else "[photo]" when an attachment is
    // an indexable image, else "[attachment]".
    static std::string threadLine(const Message& message, std::size_t limit, const Handles& handles);

    // The conversation title: the chat's display name, else its participants' addresses joined by ", ",
    // else (and for an unknown chat) "Messages".
    static std::string conversationTitle(const Chat* chat);

    // The lower-case hexadecimal SHA-256 of the UTF-8 bytes of `text`.
    static std::string signature(std::string_view text);

  private:
    ChatDatabase database_;
    ResourceValuesReader resourceValues_;
};

// The time a message last changed: the later of its edit time and its sending time (editing makes a message
// newer, never older). A message item's modified date, and what its evidence is checked against.
Date timeOfChange(const Message& message);

}  // namespace nimbret
