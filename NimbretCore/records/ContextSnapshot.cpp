/*
 * Derives lookup decisions and identifying digests from a captured context, and maps the context
 * to JSON. The character count feeds the test for enough ambient text. Both fingerprints put the
 * salt before their key text and pass it to the same shortened digest; they differ in how much of
 * the context enters the key. The methods keep no state, so equal fields and an equal salt give
 * equal digits.
 */
#include "NimbretCore/records/ContextSnapshot.h"

#include "NimbretCore/text/QueryText.h"
#include "platform/crypto/Sha256.h"
#include "platform/files/Paths.h"
#include "platform/json/Fields.h"
#include "platform/text/CaseMapping.h"
#include "platform/text/CharacterClass.h"
#include "platform/text/Characters.h"

namespace nimbret {

namespace {

// The first 12 digest bytes of the UTF-8 text, as 24 lowercase hexadecimal digits.
std::string shortDigest(std::string_view text) {
    const Sha256Digest digest = Sha256::of(text);
    std::string out;
    const std::vector<std::string> bytes = hexString(digest);
    // Each entry holds the two digits of one byte, so 12 of the 32 digest bytes give 24 digits.
    for (std::size_t i = 0; i < 12; ++i) out += bytes[i];
    return out;
}

// `text` without every character whose first scalar is a white-space character.
std::string withoutWhiteSpace(std::string_view text) {
    std::string out;
    // Characters are only dropped, never added, so this one reservation is enough.
    out.reserve(text.size());
    forEachCharacter(text, [&](std::string_view character) {
        // The first scalar decides for the whole character: a space carrying a combining mark goes
        // together with its mark.
        if (!startsWithClass(character, CharacterClass::whiteSpace)) out += character;
    });
    return out;
}

}  // namespace

std::string calendarBundleID() {
    return files::bundleIdentifier(".nimbret.calendar");
}

std::string_view rawValue(ContextSnapshot::Origin origin) {
    return contextOriginNames.nameOf(origin);
}

std::optional<ContextSnapshot::Origin> contextOrigin(std::string_view value) {
    return contextOriginNames.valueNamed(value);
}

ContextSnapshot ContextSnapshot::text(std::string text, std::string title, std::string app) {
    ContextSnapshot snapshot;
    snapshot.appName = std::move(app);
    snapshot.windowTitle = std::move(title);
    snapshot.visibleText = std::move(text);
    snapshot.origin = Origin::text;
    snapshot.capturedAt = Date::now();
    return snapshot;
}

std::int64_t ContextSnapshot::characterCount() const {
    // The qualified name is needed because the member hides the free function. A selection that
    // also appears in the visible text counts in both.
    return static_cast<std::int64_t>(
        nimbret::characterCount(selection) + nimbret::characterCount(focusedText) +
        nimbret::characterCount(visibleText) + nimbret::characterCount(windowTitle));
}

bool ContextSnapshot::hasAmbientText() const {
    if (characterCount() >= 80) return true;
    // Reached only below 80 characters in all: a focused text of 15 characters with a title of 10
    // makes 25, yet passes here because 15 is at least 12.
    return nimbret::characterCount(trimmed(focusedText, CharacterClass::whitespacesAndNewlines)) >= 12;
}

std::string ContextSnapshot::topic() const {
    return bundleID + "|" + windowTitle + "|" + documentPath.value_or("") + "|" + url.value_or("");
}

// App name, recipients, origin and capture time stay out, so the same content captured again later
// gives the same digits.
std::string ContextSnapshot::fingerprint(std::string_view salt) const {
    const std::string separator = "\x1f";
    const std::string joined = bundleID + separator + windowTitle + separator + documentPath.value_or("") +
                               separator + url.value_or("") + separator + QueryBuilder::clean(focusedText) +
                               separator + QueryBuilder::clean(selection) + separator +
                               std::string(characterPrefix(visibleText, 400));
    // The salt is added after lowercasing and stripping, so its own case and spaces count. The
    // titles "Draft Plan" and "draftplan" give the same result.
    return shortDigest(std::string(salt) + withoutWhiteSpace(lowercased(joined)));
}

std::string ContextSnapshot::topicFingerprint(std::string_view salt) const {
    // The first one present decides: a page whose title changes keeps its digits while its address
    // stays the same.
    const std::string& key = documentPath ? *documentPath : url ? *url : windowTitle;
    // The separator keeps the parts apart, so "ab" with "c" does not hash like "a" with "bc".
    return shortDigest(std::string(salt) + bundleID + "\x1f" + key);
}

namespace json {

ContextSnapshot::Origin Coder<ContextSnapshot::Origin>::decode(const Json& value) {
    return decodeName(value, contextOriginNames, "Origin");
}

constexpr auto contextSnapshotFields = std::tuple{
    field("appName", &ContextSnapshot::appName),
    field("bundleID", &ContextSnapshot::bundleID),
    field("windowTitle", &ContextSnapshot::windowTitle),
    field("documentPath", &ContextSnapshot::documentPath),
    field("url", &ContextSnapshot::url),
    field("selection", &ContextSnapshot::selection),
    field("focusedText", &ContextSnapshot::focusedText),
    field("visibleText", &ContextSnapshot::visibleText),
    field("recipients", &ContextSnapshot::recipients),
    field("origin", &ContextSnapshot::origin),
    field("capturedAt", &ContextSnapshot::capturedAt),
};

Json Coder<ContextSnapshot>::encode(const ContextSnapshot& value) {
    return encodeFields(value, contextSnapshotFields);
}

ContextSnapshot Coder<ContextSnapshot>::decode(const Json& value) {
    return decodeFields<ContextSnapshot>(value, contextSnapshotFields);
}

}  // namespace json

}  // namespace nimbret
