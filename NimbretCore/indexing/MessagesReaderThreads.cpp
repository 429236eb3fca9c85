// The thread texts of the messages reader: the rendering of the conversation around a message, and the
// extractions and batches built on it.

#include <algorithm>
#include <cmath>
#include <utility>

#include "NimbretCore/indexing/Extractor.h"
#include "NimbretCore/indexing/MessagesReader.h"
#include "platform/database/DatabaseError.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

// Keeps the focal mark beside the rendered text, since trimming can no longer tell from a finished
// string which message it came from.
struct Line {
    std::string text;
    bool isFocal = false;
};

std::string joined(const std::vector<Line>& lines) {
    std::string text;
    for (const Line& line : lines) {
        // Compares addresses, not contents, so a later line that reads the same as the first still
        // gets its separator.
        if (&line != &lines.front()) text += '\n';
        text += line.text;
    }
    return text;
}

// The message of `reference` as it stands now, or nothing when its row is gone, holds another message (row
// ids are reused) or holds one that is no longer searchable.
bool stillMatches(const Message& message, const MessageReference& reference) {
    return message.guid == reference.guid && message.isSearchable();
}

}  // namespace

std::string MessagesReader::threadLine(const Message& message, std::size_t limit, const Handles& handles) {
    std::string line;
    if (message.isFromMe) {
        line = "Me";
    } else if (const auto handle = handles.find(message.handleID); handle != handles.end()) {
        // The handles come from an earlier scan, so a sender may be absent from the map; that
        // falls through to the generic name instead of failing.
        line = handle->second.address;
    } else {
        line = "Sender";
    }
    line += ": ";
    std::string_view body;
    // Tests whether a text is present, not whether it has characters: a present but empty text
    // gives an empty body, not a placeholder.
    if (message.text) {
        body = *message.text;
    } else {
        const bool hasPhoto =
            std::any_of(message.attachments.begin(), message.attachments.end(),
                        [](const Attachment& attachment) { return attachment.isIndexableImage(); });
        body = hasPhoto ? "[photo]" : "[attachment]";
    }
    // The limit applies to the body alone; the sender and ": " come on top of it.
    line += characterPrefix(body, limit);
    return line;
}

std::string MessagesReader::threadText(const Message& focal, const std::vector<Message>& thread,
                                       const Handles& handles) {
    std::vector<Line> lines;
    for (const Message& message : thread) {
        // This filter also applies to the focal message itself, which is one way it can be missing
        // from the lines afterwards.
        if (!message.isSearchable() || std::fabs(message.date - focal.date) > threadWindowSeconds) continue;
        const bool isFocal = message.rowID == focal.rowID;
        lines.push_back(
            {threadLine(message, isFocal ? focalCharacters : contextCharacters, handles), isFocal});
    }
    // The trimming below relies on a focal line being present: without one it would keep dropping
    // from the front and could lose the message the text is for.
    if (std::none_of(lines.begin(), lines.end(), [](const Line& line) { return line.isFocal; }))
        lines.push_back({threadLine(focal, focalCharacters, handles), true});

    // Earlier context goes first, oldest first; later context only once the focal line leads.
    std::string text = joined(lines);
    // With eight full lines from the user, five before and two after, the text has 1204 + 7 * 284
    // + 7 = 3199 characters. Dropping the five earlier lines leaves 1774, and dropping the last
    // one leaves 1489, so the focal line and one later line remain. A lone focal line stays even
    // when it is over the limit.
    while (lines.size() >= 2 && characterCount(text) > threadCharacters) {
        if (lines.front().isFocal) {
            lines.pop_back();
        } else {
            lines.erase(lines.begin());
        }
        text = joined(lines);
    }
    return text;
}

std::optional<Extraction> MessagesReader::extraction(const Item& item, const Handles& handles) const {
    if (!item.message) return std::nullopt;
    const MessageReference& reference = *item.message;
    std::optional<Message> message;
    try {
        message = database_.message(reference.rowID);
    } catch (const db::DatabaseError&) {
        return std::nullopt;
    }
    if (!message || !stillMatches(*message, reference)) return std::nullopt;

    std::vector<Message> thread;
    try {
        thread = database_.thread(*message, threadBefore, threadAfter);
    } catch (const db::DatabaseError&) {
        // The message is already in hand, so its own line can still be rendered without its
        // neighbours.
        thread = {*message};
    }
    std::string text = threadText(*message, thread, handles);

    if (item.kind != ItemKind::image) {
        Extraction extraction;
        extraction.texts.push_back({Locator::whole(), std::move(text)});
        return extraction;
    }

    // The message may have changed since the item was recorded, so the stored path must still
    // resolve from one of its current attachments before the file is opened.
    if (!reference.attachmentPath || !hasImageAttachment(*message, *reference.attachmentPath))
        return std::nullopt;
    // The extractor reads files of the file source only: the copy lets it read the photo like any image.
    Item file = item;
    file.source = ItemSource::file;
    file.path = *reference.attachmentPath;
    std::optional<Extraction> extraction = Extractor::extract(file);
    if (!extraction) return std::nullopt;
    // A thread without any text would render as placeholders such as "[photo]" only, which add
    // nothing to the photo's own result.
    const bool threadHasText = std::any_of(thread.begin(), thread.end(), [](const Message& m) {
        return m.isSearchable() && m.text.has_value();
    });
    if (threadHasText) extraction->texts.push_back({Locator::chunk(0), std::move(text)});
    return extraction;
}

std::unordered_map<std::int64_t, std::string> MessagesReader::threadTexts(const std::vector<Item>& items,
                                                                          const Handles& handles) const {
    std::vector<std::int64_t> rowIDs;
    for (const Item& item : items) {
        if (item.message) rowIDs.push_back(item.message->rowID);
    }
    // One call serves all items, and it runs before any text is built, so a database error leaves
    // nothing half done.
    const auto found = database_.messagesWithThreads(rowIDs, threadBefore, threadAfter);

    std::unordered_map<std::int64_t, std::string> texts;
    for (const Item& item : items) {
        if (item.kind != ItemKind::message || !item.message) continue;
        const auto entry = found.find(item.message->rowID);
        // The result is keyed by row id alone, so the guid still has to be compared here.
        if (entry == found.end() || !stillMatches(entry->second.message, *item.message)) continue;
        texts[item.id] = threadText(entry->second.message, entry->second.thread, handles);
    }
    return texts;
}

}  // namespace nimbret
