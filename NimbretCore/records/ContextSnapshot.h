#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Date.h"
#include "platform/foundation/EnumNames.h"
#include "platform/json/Json.h"

namespace nimbret {

// What the user is looking at when suggestions are asked for: the frontmost app, its window, the document or
// page shown, the selection, the focused element's text, the visible text, the recipients of a message being
// written, how the text was captured and when. A plain value; equality compares all eleven members.
//
// JSON: an object with the member names as keys, in declaration order. "documentPath" and "url" are left out
// when absent and read as absent when missing or null; every other key is required, "origin" is one of the
// four raw values and "capturedAt" seconds since 2001-01-01. Unknown keys are ignored.
//
// In the derived values a character is an extended grapheme cluster.
struct ContextSnapshot {
    enum class Origin { accessibility, ocr, text, calendar };

    std::string appName;
    std::string bundleID;
    std::string windowTitle;
    std::optional<std::string> documentPath;
    std::optional<std::string> url;
    std::string selection;
    std::string focusedText;
    std::string visibleText;
    std::vector<std::string> recipients;
    Origin origin = Origin::accessibility;
    Date capturedAt;

    bool operator==(const ContextSnapshot&) const = default;

    // The snapshot of a plain text: the text is the visible text, the title the window title, the app the app
    // name; no bundle identifier, path, address, selection, focused text or recipients; origin text; captured
    // now.
    static ContextSnapshot text(std::string text, std::string title, std::string app);

    // The characters of the selection, the focused text, the visible text and the window title together.
    std::int64_t characterCount() const;

    // Whether there is enough text for an automatic lookup: 80 characters or more in all, or a focused text
    // of at least 12 characters once white space and line breaks are trimmed from its ends.
    bool hasAmbientText() const;

    // The bundle identifier, window title, document path and address (empty when absent) joined with "|".
    std::string topic() const;

    // 24 lowercase hexadecimal digits identifying this exact context: a salted SHA-256 of the bundle
    // identifier, title, path, address, the cleaned focused text and selection and the first 400 characters
    // of the visible text, lowercased and without white space.
    std::string fingerprint(std::string_view salt) const;

    // 24 lowercase hexadecimal digits identifying the document or page the user stays on: a salted SHA-256 of
    // the bundle identifier and the document path when present, else the address when present, else the
    // title.
    std::string topicFingerprint(std::string_view salt) const;
};

inline constexpr EnumNames<ContextSnapshot::Origin, 4> contextOriginNames{{
    {ContextSnapshot::Origin::accessibility, "accessibility"},
    {ContextSnapshot::Origin::ocr, "ocr"},
    {ContextSnapshot::Origin::text, "text"},
    {ContextSnapshot::Origin::calendar, "calendar"},
}};

std::string_view rawValue(ContextSnapshot::Origin origin);
// The origin of a raw value, or nothing for any other text.
std::optional<ContextSnapshot::Origin> contextOrigin(std::string_view rawValue);

// The bundle identifier of the snapshots of the app's calendar lookups, by which the journal counts those
// lookups apart: the bundle prefix + ".nimbret.calendar".
std::string calendarBundleID();

namespace json {
template <>
struct Coder<ContextSnapshot::Origin> {
    static Json encode(ContextSnapshot::Origin value) { return std::string(rawValue(value)); }
    static ContextSnapshot::Origin decode(const Json& value);
};
template <>
struct Coder<ContextSnapshot> {
    static Json encode(const ContextSnapshot& value);
    static ContextSnapshot decode(const Json& value);
};
}  // namespace json

}  // namespace nimbret
