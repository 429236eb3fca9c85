/*
 * Drops suggestions whose evidence no longer matches the stores. Each of the two passes first
 * collects the distinct ids that its evidence refers to, loads their rows into maps, and then
 * tests every suggestion against those maps. The message pass compares the joined texts of all
 * message sources with the evidence text, while the unit pass compares each unit source with it on
 * its own. Both cut source ranges with textAtSourceRange and filter through kept.
 */
#include "NimbretCore/passages/EvidenceRevalidation.h"

#include <exception>
#include <optional>
#include <string_view>

#include "NimbretCore/passages/MessagePassages.h"
#include "platform/text/UTF16.h"

namespace nimbret {

namespace {

bool isMessagePhoto(const Item& item) {
    return item.source == ItemSource::messages && item.kind == ItemKind::image;
}

using Messages = std::unordered_map<std::int64_t, ChatDatabase::MessageThread>;

// The message `reference` names, when it still stands in the chat database as the same searchable message.
const Message* currentMessage(const Messages& messages, const MessageReference& reference) {
    const auto found = messages.find(reference.rowID);
    if (found == messages.end()) return nullptr;
    const Message& message = found->second.message;
    // The row id alone is not proof of identity, so the guid and the chat have to match as well.
    if (!message.isSearchable() || message.guid != reference.guid || message.chatID != reference.chatID) {
        return nullptr;
    }
    // Points into `messages`, so it is valid only while that map lives unchanged.
    return &message;
}

// Holds references only: the map, the reader and the excluded set must outlive the check.
class MessageCheck {
  public:
    MessageCheck(const Messages& messages, const MessagesReader& reader,
                 const std::unordered_set<std::int64_t>& excluded)
        : messages_(messages), reader_(reader), excluded_(excluded) {}

    bool photoIsCurrent(const Item& photo) const {
        if (excluded_.contains(photo.id) || !photo.message) return false;
        const Message* message = currentMessage(messages_, *photo.message);
        if (!message || !photo.message->attachmentPath) return false;
        // The item's time went through the index store, which keeps Unix seconds; the message's time is
        // compared as the store would have kept it.
        if (Date::fromUnixSeconds(timeOfChange(*message).unixSeconds()) != photo.modified) return false;
        // Asked last, so the reader is consulted only for a photo whose message and time already
        // match.
        return reader_.hasImageAttachment(*message, *photo.message->attachmentPath);
    }

    // The text a message source selects, when the source is current.
    std::optional<std::string_view> sourceText(const PassageEvidence::Source& source) const {
        // Requires source.message to be set; evidenceIsCurrent skips the sources without one.
        const Message* message = currentMessage(messages_, *source.message);
        if (!message || timeOfChange(*message) != source.modified || !message->text) return std::nullopt;
        return textAtSourceRange(*message->text, source.utf16Location, source.utf16Length);
    }

    // Rebuilds the evidence text from the message sources in their order: "See you" and "at 6"
    // must give "See you\nat 6". A source without a message adds neither text nor line break.
    bool evidenceIsCurrent(const PassageEvidence& evidence) const {
        std::string shown;
        bool any = false;
        for (const PassageEvidence::Source& source : evidence.sources) {
            if (!source.message) continue;
            const std::optional<std::string_view> text = sourceText(source);
            if (!text) return false;
            // Tests `any` rather than whether `shown` is empty, because a first source may select
            // an empty text and still needs the separator after it.
            if (any) shown += '\n';
            shown += *text;
            any = true;
        }
        return !any || shown == evidence.text;
    }

  private:
    const Messages& messages_;
    const MessagesReader& reader_;
    const std::unordered_set<std::int64_t>& excluded_;
};

// `keep` receives the position in the incoming list, not in the result, and sees each suggestion
// before it is moved from.
template <class Keep>
std::vector<Suggestion> kept(std::vector<Suggestion> suggestions, Keep&& keep) {
    std::vector<Suggestion> result;
    result.reserve(suggestions.size());
    for (std::size_t i = 0; i < suggestions.size(); ++i) {
        if (keep(i, suggestions[i])) result.push_back(std::move(suggestions[i]));
    }
    return result;
}

}  // namespace

std::optional<std::string_view> textAtSourceRange(std::string_view text, std::int64_t location,
                                                  std::int64_t length) {
    // Must come before the casts, which would turn -1 into a huge unsigned value.
    if (location < 0 || length < 0) return std::nullopt;
    const UTF16Range range{static_cast<std::size_t>(location), static_cast<std::size_t>(length)};
    if (utf16Length(text) < range.location + range.length) return std::nullopt;
    // Mapping the range to bytes and back shows whether it falls on whole characters. In "a"
    // followed by one emoji of two UTF-16 units, location 1 with length 2 comes back unchanged,
    // but length 1 does not and selects nothing.
    const TextRange bytes = byteRangeOfUTF16(text, range);
    // A range that starts or ends inside a surrogate pair selects no text of its own.
    if (utf16Range(text, bytes) != range) return std::nullopt;
    // The result is a view into `text`, which the caller must keep alive.
    return bytes.of(text);
}

std::vector<Suggestion> keepingCurrentMessageEvidence(std::vector<Suggestion> suggestions,
                                                      const std::unordered_map<std::size_t, Item>& photos,
                                                      const MessagesReader& reader,
                                                      const std::unordered_set<std::int64_t>& excluding) {
    std::vector<std::int64_t> rowIDs;
    std::unordered_set<std::int64_t> seen;
    auto want = [&](const std::optional<MessageReference>& reference) {
        // The insertion succeeds only for a row id not seen before, so each is requested once
        // however many sources share it.
        if (reference && seen.insert(reference->rowID).second) rowIDs.push_back(reference->rowID);
    };
    for (const Suggestion& suggestion : suggestions) {
        if (suggestion.item.source == ItemSource::messages) want(suggestion.item.message);
    }
    for (const Suggestion& suggestion : suggestions) {
        if (!suggestion.evidence) continue;
        for (const PassageEvidence::Source& source : suggestion.evidence->sources) want(source.message);
    }
    for (const auto& [position, photo] : photos) want(photo.message);

    Messages messages;
    try {
        messages = reader.database().messagesWithThreads(rowIDs, 0, 0);
    } catch (const std::exception&) {
        // Evidence that cannot be read again cannot be vouched for: the map stays empty and drops it.
    }
    const MessageCheck check(messages, reader, excluding);

    return kept(std::move(suggestions), [&](std::size_t position, const Suggestion& suggestion) {
        if (isMessagePhoto(suggestion.item) && !check.photoIsCurrent(suggestion.item)) return false;
        // Positions count in the list as passed in, so a caller that filters or reorders
        // suggestions beforehand must rekey `photos`.
        if (const auto photo = photos.find(position);
            photo != photos.end() && !check.photoIsCurrent(photo->second))
            return false;
        return !suggestion.evidence || check.evidenceIsCurrent(*suggestion.evidence);
    });
}

std::vector<Suggestion> keepingCurrentUnitEvidence(std::vector<Suggestion> suggestions, IndexStore& store,
                                                   const std::unordered_set<std::int64_t>& excluding) {
    std::vector<std::int64_t> unitIDs, itemIDs;
    std::unordered_set<std::int64_t> seenUnits, seenItems;
    for (const Suggestion& suggestion : suggestions) {
        if (!suggestion.evidence) continue;
        for (const PassageEvidence::Source& source : suggestion.evidence->sources) {
            if (source.message) continue;
            // Units and items are deduplicated separately, since sources may share an item but not
            // a unit: units 7 and 8 of item 3 give two unit ids and one item id.
            if (seenUnits.insert(source.unitID).second) unitIDs.push_back(source.unitID);
            if (seenItems.insert(source.itemID).second) itemIDs.push_back(source.itemID);
        }
    }
    const auto units = store.units(unitIDs);
    const auto items = store.items(itemIDs);

    auto sourceIsCurrent = [&](const PassageEvidence::Source& source, const std::string& shown) {
        // Comes before the message shortcut, so a message source of an excluded item also drops
        // the suggestion.
        if (excluding.contains(source.itemID)) return false;
        if (source.message) return true;
        const auto unit = units.find(source.unitID);
        if (unit == units.end() || unit->second.itemID != source.itemID) return false;
        const auto item = items.find(source.itemID);
        if (item == items.end() || item->second.modified != source.modified) return false;
        const std::optional<std::string_view> text =
            textAtSourceRange(unit->second.text, source.utf16Location, source.utf16Length);
        // Each source must select the whole evidence text by itself; nothing is joined here, so
        // two unit sources pass only when both read the same.
        return text && *text == shown;
    };
    return kept(std::move(suggestions), [&](std::size_t, const Suggestion& suggestion) {
        if (excluding.contains(suggestion.item.id)) return false;
        if (!suggestion.evidence) return true;
        for (const PassageEvidence::Source& source : suggestion.evidence->sources) {
            if (!sourceIsCurrent(source, suggestion.evidence->text)) return false;
        }
        // Evidence with an empty source list also ends here and is kept.
        return true;
    });
}

}  // namespace nimbret
