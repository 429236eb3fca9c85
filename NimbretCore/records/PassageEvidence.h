#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "NimbretCore/records/MessageReference.h"
#include "platform/foundation/Date.h"
#include "platform/json/Json.h"

namespace nimbret {

// Why a suggestion was chosen: one short passage of text that supports it, where that text was taken from,
// and how closely it matches the request. Travels to the app inside the replies of "related" and "search".
struct PassageEvidence {
    // One source text of a passage and the passage's place within it.
    struct Source {
        std::int64_t itemID = 0;
        std::int64_t unitID = 0;
        // Present when the text is a message of the chat database, so that the app can open that message.
        std::optional<MessageReference> message;
        // The time of the source's last change.
        Date modified;
        // The passage's range within the source's text, in UTF-16 code units.
        std::int64_t utf16Location = 0;
        std::int64_t utf16Length = 0;

        bool operator==(const Source&) const = default;
    };

    // The passage as shown; a passage with several sources joins their texts.
    std::string text;
    // One entry per source text, in the order of their texts within `text`.
    std::vector<Source> sources;
    // The dot product of the passage's unit-length embedding with the request's query vector.
    double cosine = 0;

    // Numeric equality on the cosine, so 0.0 equals -0.0.
    bool operator==(const PassageEvidence&) const = default;
};

namespace json {
template <>
struct Coder<PassageEvidence::Source> {
    static Json encode(const PassageEvidence::Source& value);
    static PassageEvidence::Source decode(const Json& value);
};

template <>
struct Coder<PassageEvidence> {
    static Json encode(const PassageEvidence& value);
    static PassageEvidence decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret

template <>
struct std::hash<nimbret::PassageEvidence::Source> {
    std::size_t operator()(const nimbret::PassageEvidence::Source& source) const noexcept;
};

template <>
struct std::hash<nimbret::PassageEvidence> {
    std::size_t operator()(const nimbret::PassageEvidence& evidence) const noexcept;
};
